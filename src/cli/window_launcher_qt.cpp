#include "app/ondrix_app.h"
#include "cli/window_launcher.h"

namespace kpx::cli {

int RunWindow(int argc, char* argv[], const Options& options) {
  return app::COndrixApp().Run(argc, argv, {options.dataDir, options.port, options.pty, options.link});
}

}  // namespace kpx::cli
