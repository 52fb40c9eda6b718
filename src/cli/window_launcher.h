#pragma once

#include "cli/options.h"

namespace kpx::cli {

// Runs the operator window where this build has one; the exit status.
int RunWindow(int argc, char* argv[], const Options& options);

}  // namespace kpx::cli
