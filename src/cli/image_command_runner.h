#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/data_folder.h"
#include "cli/options.h"
#include "operator/exit_status.h"

namespace kpx::cli {

using op::kExitCommandFailed;
using op::kExitDone;
using op::kExitImagesUnusable;
using op::kExitPortUnusable;
using op::kExitUsage;

// The folder of the image files: --data-dir, made if missing; else the program's own folder when
// it takes them; else the user's own folder, made if missing. Empty with the reason, ready to
// print, when the folder cannot be made.
std::optional<std::filesystem::path> PrepareDataFolder(const Options& options, const DataFolderPlaces& places,
                                                       std::string& error);
// The same with the places of this system and this program.
std::optional<std::filesystem::path> PrepareDataFolder(const Options& options, std::string& error);

// Opens the images, runs one memory image command and reports as the window would: errors and
// warnings on `errors`, the erase notice on `output`. Returns the exit status.
int RunImageCommand(const Options& options, std::FILE* output, std::FILE* errors);

}  // namespace kpx::cli
