/*
 * Builds the port list offered at start-up and picks one. ListStartupPorts fills the list through
 * the given callback and keeps a listing failure's text instead of letting it escape.
 * ChooseStartupPort then appends a virtual or missing named port and picks an index. Finally, an
 * appended named port is probed to set its unavailable mark.
 */
#include "operator/port_choice.h"

#include <algorithm>

#include "serial/network_line.h"

namespace kpx::op {
namespace {

serial::SSerInfo VirtualPortRecord(const std::string& device) {
  serial::SSerInfo record;
  record.devicePath = record.portName = device;
  const std::optional<serial::NetworkLine> network = serial::ParseNetworkLine(device);
  // A device name that parses as a network line shows that line's title; any other name shows as a
  // virtual port labelled with its path.
  record.friendlyName = network ? network->Title() : "Виртуальный порт (" + device + ")";
  return record;
}

}  // namespace

PortChoice ChooseStartupPort(serial::PortList listed, const std::optional<std::string>& virtualPort,
                             const std::optional<std::string>& namedPort) {
  PortChoice choice{std::move(listed), -1, {}};
  auto& ports = choice.ports;
  // The index of the last entry, read after a push_back, is the one just appended.
  const auto last = [&] { return static_cast<int>(ports.size()) - 1; };
  if (virtualPort) {
    ports.push_back(VirtualPortRecord(*virtualPort));
    choice.chosen = last();
  } else if (namedPort) {
    const auto named = std::find_if(ports.begin(), ports.end(),
                                    [&](const serial::SSerInfo& port) { return port.portName == *namedPort; });
    if (named == ports.end()) {
      serial::SSerInfo given;
      // A port the list lacks uses its name as path, port name, display name and description; a
      // network title replaces only the display name.
      given.devicePath = given.portName = given.friendlyName = given.description = *namedPort;
      if (const std::optional<serial::NetworkLine> network = serial::ParseNetworkLine(*namedPort)) {
        given.friendlyName = network->Title();
      }
      ports.push_back(given);
      choice.chosen = last();
    } else {
      choice.chosen = static_cast<int>(named - ports.begin());
    }
  } else {
    // With neither a virtual nor a named port, the first entry not marked unavailable wins; if
    // there is none, chosen stays -1.
    const auto free =
        std::find_if(ports.begin(), ports.end(), [](const serial::SSerInfo& port) { return !port.unavailable; });
    if (free != ports.end()) choice.chosen = static_cast<int>(free - ports.begin());
  }
  return choice;
}

PortChoice ListStartupPorts(const std::function<void(serial::PortList&)>& listPorts,
                            const std::optional<std::string>& virtualPort,
                            const std::optional<std::string>& namedPort,
                            const std::function<bool(const std::string&)>& namedPortOpens) {
  serial::PortList listed;
  std::string failure;
  try {
    listPorts(listed);
  } catch (const serial::PortListingFailure& listing) {
    failure = listing.what();
  }
  // Counted before the move: only a list longer than this shows that the named port was appended.
  const std::size_t listedCount = listed.size();
  PortChoice choice = ChooseStartupPort(std::move(listed), virtualPort, namedPort);
  // With a virtual port, the appended virtual entry is never probed.
  if (namedPort && !virtualPort && choice.ports.size() > listedCount) {
    // A network line is not probed: a device server takes one connection, and a probe would take
    // the place of the line's own.
    choice.ports.back().unavailable = !serial::IsNetworkLineName(*namedPort) && !namedPortOpens(*namedPort);
  }
  choice.listingFailure = std::move(failure);
  return choice;
}

}  // namespace kpx::op
