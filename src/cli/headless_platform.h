#pragma once

#include <chrono>
#include <functional>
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
  // Makes the line known once it is served and the images are open, so that a peer waiting for
  // it finds it answering: for a new pseudo-terminal the link of --link and the first output line
  // "PTY <device>"; nothing for a named port. False with the reason, ready to print, when the link
  // cannot be made.
  std::function<bool(std::string& error)> announce;
};

// The line of --tcp or --rfc2217, the port named by --port, or without them a new pseudo-terminal
// where the system has them. Empty with the reason, ready to print, in `error`.
std::optional<ServedLine> OpenServedLine(const Options& options, std::string& error);
// The system-independent part of it: the line served over the network, bound at once (announced
// as "TCP socket://ADDR:PORT" or "RFC2217 rfc2217://ADDR:PORT"), or the port named by --port.
std::optional<ServedLine> OpenNetworkLine(const Options& options, std::string& error);
ServedLine NamedLine(const Options& options);

// The operator's request to stop: SIGINT, SIGTERM or SIGHUP (a closed terminal), or Ctrl+C, Ctrl+Break or closing the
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
