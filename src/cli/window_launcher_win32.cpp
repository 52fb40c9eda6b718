/*
 * Starts the Windows operator window. A setup failure is shown through app::ShowStartFailure
 * rather than standard error, and its status is returned. The locals outlive the window, which
 * points to them.
 */
#include "app_win32/ondrix_app.h"
#include "cli/image_command_runner.h"
#include "cli/window_launcher.h"

namespace kpx::cli {

int RunWindow(int /*argc*/, char* /*argv*/[], const Options& options) {
  StopRequest stopRequest;
  records::RunRecords runRecords;
  op::WindowOptions window;
  std::string error;
  if (const int status = PrepareWindow(options, stopRequest, runRecords, window, error); status != kExitDone) {
    app::ShowStartFailure(error);
    return status;
  }
  return app::COndrixApp().Run(std::move(window));
}

}  // namespace kpx::cli
