/*
 * Builds the ServedLine that a runner serves on, either from a network address bound by
 * BindServedLine or from a device named by --port. Both paths hand the --tcp-clients choice to the
 * backend. The announce callback prints the client URL for a network line and prints nothing for a
 * named device.
 */
#include <cstdio>

#include "cli/headless_platform.h"
#include "serial/network_backend.h"

namespace kpx::cli {
namespace {

serial::NetworkServing Serving(const Options& options) { return {options.refuseNewClients}; }

}  // namespace

std::optional<ServedLine> OpenNetworkLine(const Options& options, std::string& error) {
  serial::PortResult failure;
  std::optional<serial::BoundLine> bound =
      serial::BindServedLine(*options.serve, serial::MakePortBackend(), Serving(options), failure);
  if (!bound) {
    error = "Невозможно открыть порт " + options.serve->Name() + ": " + failure.text;
    return std::nullopt;
  }
  ServedLine line;
  line.device = bound->line.Name();
  line.backend = std::move(bound->backend);
  const bool raw = bound->line.wire == serial::NetworkLine::Wire::Raw;
  // The text is built now and captured by value, because bound goes away when this function
  // returns.
  line.announce = [announced = std::string(raw ? "TCP " : "RFC2217 ") + bound->line.ClientUrl()](std::string&) {
    std::fprintf(stdout, "%s\n", announced.c_str());
    std::fflush(stdout);
    return true;
  };
  return line;
}

ServedLine NamedLine(const Options& options) {
  ServedLine line;
  // Expects options.port to be set, since it is dereferenced without a check.
  line.device = *options.port;
  line.backend = serial::MakeLineBackend(serial::MakePortBackend(), Serving(options));
  line.announce = [](std::string&) { return true; };
  return line;
}

}  // namespace kpx::cli
