#include "cli/port_listing.h"

#include <functional>
#include <string>

#include "cli/image_command_runner.h"

namespace kpx::cli {

void PrintPortList(const serial::PortList& list, const std::function<serial::PortDetails(const std::string&)>& describe,
                   std::FILE* output) {
  for (const serial::SSerInfo& port : list) {
    std::string flags;
    if (port.isUsb) flags += "usb";
    if (port.unavailable) flags += flags.empty() ? "busy" : " busy";
    const serial::PortDetails details = describe(port.portName);
    const std::string timer = details.latencyTimerMs ? "latency " + std::to_string(*details.latencyTimerMs) + " ms" : "";
    std::fprintf(output, "%s\t%s\t%s\t%s\t%s\n", port.portName.c_str(), port.friendlyName.c_str(), flags.c_str(),
                 details.stablePath.c_str(), timer.c_str());
  }
}

int RunListPorts(std::FILE* output, std::FILE* errors) {
  serial::PortList list;
  try {
    serial::ListSerialPorts(list);
  } catch (const std::string& failure) {
    std::fprintf(errors, "%s\n", failure.c_str());
    return kExitCommandFailed;
  }
  PrintPortList(list, serial::DescribePort, output);
  return kExitDone;
}

}  // namespace kpx::cli
