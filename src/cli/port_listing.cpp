#include "cli/port_listing.h"

#include <string>

#include "cli/image_command_runner.h"

namespace kpx::cli {

void PrintPortList(const serial::PortList& list, std::FILE* output) {
  for (const serial::SSerInfo& port : list) {
    std::string flags;
    if (port.isUsb) flags += "usb";
    if (port.unavailable) flags += flags.empty() ? "busy" : " busy";
    std::fprintf(output, "%s\t%s\t%s\n", port.portName.c_str(), port.friendlyName.c_str(), flags.c_str());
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
  PrintPortList(list, output);
  return kExitDone;
}

}  // namespace kpx::cli
