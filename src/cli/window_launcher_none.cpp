#include <cstdio>

#include "cli/image_command_runner.h"
#include "cli/window_launcher.h"

namespace kpx::cli {

// Built where no Qt was found, as for Windows with the cross compiler.
int RunWindow(int /*argc*/, char* /*argv*/[], const Options& /*options*/) {
  std::fputs("This build has no operator window: serve the controller with --headless --port PORT (see --help).\n",
             stderr);
  return kExitUsage;
}

}  // namespace kpx::cli
