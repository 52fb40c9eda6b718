#pragma once

#include <memory>
#include <optional>
#include <string>

#include "serial/network_line.h"
#include "serial/port_backend.h"

namespace kpx::serial {

struct NetworkServing {
  // While a client is served, a new connection is refused; by default it replaces the one before.
  bool refuseWhileServing = false;
};

// The backend for every line name: network lines (see network_line.h) are served here, every other
// name is handed to `devices` (the serial ports, a pseudo-terminal).
std::unique_ptr<PortBackend> MakeLineBackend(std::unique_ptr<PortBackend> devices, NetworkServing serving = {});

// A served network line bound before it is first opened, so that port 0 is resolved to the port
// that clients are told, and a port that cannot be bound ends the start-up before anything else.
struct BoundLine {
  NetworkLine line;  // with the port that was bound
  std::unique_ptr<PortBackend> backend;
};
std::optional<BoundLine> BindServedLine(const NetworkLine& wanted, std::unique_ptr<PortBackend> devices,
                                        NetworkServing serving, PortResult& failure);

}  // namespace kpx::serial
