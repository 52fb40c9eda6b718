#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kpx::app {

struct WindowOptions {
  std::optional<std::filesystem::path> dataDir;  // the executable's folder when absent
  std::optional<std::string> port;               // chosen at start-up instead of the first free port
  bool pty = false;                              // a new pseudo-terminal added to the ports and chosen
  std::optional<std::filesystem::path> link;     // a symbolic link to that pseudo-terminal
};

// The application: runs the main dialog once and ends when it ends. Returns the exit status.
class COndrixApp {
 public:
  int Run(int argc, char* argv[], const WindowOptions& options);
};

}  // namespace kpx::app
