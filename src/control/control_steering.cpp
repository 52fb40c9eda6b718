/*
 * Bind listens on the control address at once and keeps it; Tee makes the control log over the
 * shown sink; Start moves the address into a ControlServer held by the returned session and posts
 * its URL. Start reads the log, so Tee must come before it, and Start empties `bound`.
 */
#include "control/control_steering.h"

namespace kpx::control {
namespace {

struct ServedControl final : op::LineSteering::Session {
  ServedControl(LineServer& server, ControlLog& log, std::optional<std::string> pseudoTerminal)
      : api(server, log, std::move(pseudoTerminal)) {}
  ControlServer api;
};

}  // namespace

std::unique_ptr<ControlSteering> ControlSteering::Bind(const ControlAccess& access,
                                                       std::optional<std::string> pseudoTerminal, std::string& error) {
  std::optional<BoundControl> bound = ControlServer::Bind(access, error);
  if (!bound) return nullptr;
  return std::unique_ptr<ControlSteering>(new ControlSteering(std::move(*bound), std::move(pseudoTerminal)));
}

LogSink& ControlSteering::Tee(LogSink& shown) { return log.emplace(shown); }

std::unique_ptr<op::LineSteering::Session> ControlSteering::Start(LineServer& server) {
  // Copied, as `bound` is moved into the server and reset below.
  const std::string host = bound->access.address.host;
  auto session = std::make_unique<ServedControl>(server, *log, ownPseudoTerminal);
  session->api.Start(std::move(*bound));
  bound.reset();
  PostLog(*log, LOG_OK, "Управление: http://%s:%d/", host.c_str(), session->api.Port());
  return session;
}

}  // namespace kpx::control
