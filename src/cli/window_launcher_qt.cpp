#include <cstdio>

#include "app/ondrix_app.h"
#include "cli/image_command_runner.h"
#include "cli/window_launcher.h"

namespace kpx::cli {

int RunWindow(int argc, char* argv[], const Options& options) {
  // Before the window's toolkit starts threads of its own: they inherit the blocked signals.
  StopRequest stopRequest;
  records::RunRecords runRecords;
  op::WindowOptions window;
  std::string error;
  if (const int status = PrepareWindow(options, stopRequest, runRecords, window, error); status != kExitDone) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return status;
  }
  return app::COndrixApp().Run(argc, argv, std::move(window));
}

}  // namespace kpx::cli
