#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/data_folder.h"
#include "cli/options.h"
#include "operator/exit_status.h"
#include "operator/line_steering.h"

namespace kpx::cli {

using op::kExitCommandFailed;
using op::kExitDone;
using op::kExitImagesUnusable;
using op::kExitPortUnusable;
using op::kExitUsage;

// The folder of the image files: --data-dir; else the program's own folder when it takes them;
// else the user's own folder. Nothing is made yet. Empty with the reason, ready to print, when
// there is none.
std::optional<std::filesystem::path> ChooseDataFolder(const Options& options, const DataFolderPlaces& places,
                                                      std::string& error);
// The chosen folder, made with its parents if missing. Empty with the reason, ready to print.
std::optional<std::filesystem::path> MakeDataFolder(const std::filesystem::path& folder, std::string& error);
// Both.
std::optional<std::filesystem::path> PrepareDataFolder(const Options& options, const DataFolderPlaces& places,
                                                       std::string& error);

// The start of a run that serves the line, the headless program's or the window's: the data folder
// chosen (not made yet), and the records of --log and --capture opened once neither would be
// written into an image file or into the other. kExitDone, or the exit status with the reason,
// ready to print.
int OpenRunRecords(const Options& options, records::RunRecords& runRecords, std::filesystem::path& dataFolder,
                   std::string& error);

// The steering of --control with the token of --control-token, its address bound already; null
// without --control. `pseudoTerminal` is the one that the run made, if any. kExitDone, or the exit
// status with the reason, ready to print.
int OpenSteering(const Options& options, const std::optional<std::string>& pseudoTerminal,
                 std::unique_ptr<op::LineSteering>& steering, std::string& error);

// Opens the images, runs one memory image command and reports as the window would: errors and
// warnings on `errors`, the erase notice on `output`. Returns the exit status.
int RunImageCommand(const Options& options, std::FILE* output, std::FILE* errors);

}  // namespace kpx::cli
