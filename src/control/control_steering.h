#pragma once

#include <memory>
#include <optional>
#include <string>

#include "control/control_log.h"
#include "control/control_server.h"
#include "operator/line_steering.h"

namespace kpx::control {

// The control API as the program's steering of its line.
class ControlSteering final : public op::LineSteering {
 public:
  // Listens on `access.address` now; `pseudoTerminal` is the one that the program made, if any.
  // Null, with the reason, when the address cannot be bound.
  static std::unique_ptr<ControlSteering> Bind(const ControlAccess& access, std::optional<std::string> pseudoTerminal,
                                               std::string& error);

  LogSink& Tee(LogSink& shown) override;
  // Posts "Управление: http://HOST:PORT/" once it serves.
  std::unique_ptr<Session> Start(LineServer& server) override;

 private:
  ControlSteering(BoundControl address, std::optional<std::string> pseudoTerminal)
      : bound(std::move(address)), ownPseudoTerminal(std::move(pseudoTerminal)) {}

  std::optional<BoundControl> bound;  // until Start serves it
  std::optional<std::string> ownPseudoTerminal;
  std::optional<ControlLog> log;  // made by Tee
};

}  // namespace kpx::control
