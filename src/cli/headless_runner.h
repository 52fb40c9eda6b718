#pragma once

#include "cli/options.h"

namespace kpx::cli {

// Serves the controller on a serial device or a new pseudo-terminal until SIGINT, SIGTERM or
// SIGHUP, with every log line on standard output and in the records asked for. Returns the exit
// status.
int RunHeadless(const Options& options);

}  // namespace kpx::cli
