#pragma once

#include <functional>
#include <optional>
#include <string>

#include "serial/port_enumeration.h"

namespace kpx::op {

// The ports that the window offers at start-up and the one it chooses: the machine's ports as
// listed, then a virtual port (--pty) when there is one, chosen; else the port named by --port,
// added at the end when the list lacks it, chosen; else the first port that was free when the
// list was made; else none (-1).
struct PortChoice {
  serial::PortList ports;
  int chosen = -1;
  std::string listingFailure;  // for the log: why the machine's list is short or empty
};

PortChoice ChooseStartupPort(serial::PortList listed, const std::optional<std::string>& virtualPort,
                             const std::optional<std::string>& namedPort);

// The same choice from the machine's ports as `listPorts` gives them; it throws the text of a
// listing that failed, and the ports it listed before that are still offered. A named port that
// the list lacks is marked held unless `namedPortOpens` finds it free, as the listed ones are.
PortChoice ListStartupPorts(const std::function<void(serial::PortList&)>& listPorts,
                            const std::optional<std::string>& virtualPort, const std::optional<std::string>& namedPort,
                            const std::function<bool(const std::string&)>& namedPortOpens = serial::NamedPortOpens);

}  // namespace kpx::op
