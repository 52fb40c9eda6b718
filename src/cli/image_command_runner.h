#pragma once

#include <cstdio>

#include "cli/options.h"

namespace kpx::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitCommandFailed = 1;
inline constexpr int kExitImagesUnusable = 3;
inline constexpr int kExitUsage = 64;

// Opens the images, runs one memory image command and reports as the window would: errors and
// warnings on `errors`, the erase notice on `output`. Returns the exit status.
int RunImageCommand(const Options& options, std::FILE* output, std::FILE* errors);

}  // namespace kpx::cli
