#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cli/options.h"
#include "serial/port_backend.h"

// What the headless emulator needs of its system: the line to serve and the operator's request
// to stop.
namespace kpx::cli {

// Whether the system has pseudo-terminals to serve on; without them a port must be named.
bool HasPseudoTerminals();

struct ServedLine {
  std::string device;
  std::unique_ptr<serial::PortBackend> backend;
  // A new pseudo-terminal: peers learn its path from the first line of the output.
  bool announced = false;
  // What the line needs for as long as it is served (a pseudo-terminal, its link).
  std::shared_ptr<void> keptAlive;
};

// The port named by --port, or without one a new pseudo-terminal where the system has them.
// Empty with the reason, ready to print, in `error`.
std::optional<ServedLine> OpenServedLine(const Options& options, std::string& error);

// The operator's request to stop: SIGINT or SIGTERM, or Ctrl+C, Ctrl+Break or closing the
// console. Made before any thread starts, so that no other thread takes the request.
class StopRequest {
 public:
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // True when the request came within `limit`.
  bool WaitUpTo(std::chrono::milliseconds limit);
};

}  // namespace kpx::cli
