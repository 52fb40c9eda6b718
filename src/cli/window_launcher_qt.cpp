#include <cstdio>

#include "app/ondrix_app.h"
#include "cli/headless_platform.h"
#include "cli/image_command_runner.h"
#include "cli/window_launcher.h"

namespace kpx::cli {
int RunWindow(int argc, char* argv[], const Options& options) {
  // Before the window's toolkit starts threads of its own: they inherit the blocked signals.
  StopRequest stopRequest;

  app::WindowOptions window;
  window.port = options.port;
  window.stopRequested = [&stopRequest] { return stopRequest.WaitUpTo(std::chrono::milliseconds(0)); };
  std::string error;
  std::optional<ServedLine> line;
  if (options.pty) {
    line = OpenServedLine(options, error);
    if (!line) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return kExitPortUnusable;
    }
    window.virtualPort = line->device;
    window.backend = std::move(line->backend);
    window.announce = line->announce;
  }
  const std::optional<std::filesystem::path> folder = PrepareDataFolder(options, error);
  if (!folder) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitImagesUnusable;
  }
  window.dataFolder = *folder;
  return app::COndrixApp().Run(argc, argv, std::move(window));
}

}  // namespace kpx::cli
