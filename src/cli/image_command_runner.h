#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/options.h"

namespace kpx::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitCommandFailed = 1;
// The port cannot be opened or was lost (with --no-reconnect), or the pseudo-terminal or its
// link cannot be made.
inline constexpr int kExitPortUnusable = 2;
inline constexpr int kExitImagesUnusable = 3;
inline constexpr int kExitUsage = 64;

// The folder of the image files: --data-dir, made if missing, or the program's own folder.
// Empty with the reason, ready to print, when the folder cannot be made.
std::optional<std::filesystem::path> PrepareDataFolder(const Options& options, std::string& error);

// Opens the images, runs one memory image command and reports as the window would: errors and
// warnings on `errors`, the erase notice on `output`. Returns the exit status.
int RunImageCommand(const Options& options, std::FILE* output, std::FILE* errors);

}  // namespace kpx::cli
