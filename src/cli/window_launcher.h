#pragma once

#include <string>

#include "cli/headless_platform.h"
#include "cli/options.h"
#include "operator/window_options.h"

namespace kpx::cli {

// Runs the operator window where this build has one; the exit status.
int RunWindow(int argc, char* argv[], const Options& options);

// What every window has set up before it opens: the records of --log and --capture, the line of
// --pty, --tcp or --rfc2217, the steering of --control, the data folder, the port of --port and the
// operator's stop request. kExitDone, or the
// exit status with the reason, ready to print, in `error`.
int PrepareWindow(const Options& options, StopRequest& stopRequest, records::RunRecords& runRecords,
                  op::WindowOptions& window, std::string& error);

}  // namespace kpx::cli
