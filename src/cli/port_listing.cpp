#include "cli/port_listing.h"

#include <functional>
#include <iterator>
#include <string>

#include "cli/image_command_runner.h"

namespace kpx::cli {

namespace {

// A tab or a line break in a name would shift every field after it, or start a line of its own:
// control characters are written as \xHH, the form udev gives its own links' unsafe bytes.
std::string FieldText(const std::string& text) {
  std::string field;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      field += escaped;
    } else {
      field += c;
    }
  }
  return field;
}

}  // namespace

void PrintPortList(const serial::PortList& list, const std::function<serial::PortDetails(const std::string&)>& describe,
                   std::FILE* output) {
  for (const serial::SSerInfo& port : list) {
    std::string flags;
    if (port.isUsb) flags += "usb";
    if (port.unavailable) flags += flags.empty() ? "busy" : " busy";
    const serial::PortDetails details = describe(port.portName);
    const std::string timer = details.latencyTimerMs ? "latency " + std::to_string(*details.latencyTimerMs) + " ms" : "";
    const std::string fields[] = {FieldText(port.portName), FieldText(port.friendlyName), flags,
                                  FieldText(details.stablePath), timer};
    std::size_t shown = std::size(fields);
    while (shown > 2 && fields[shown - 1].empty()) --shown;
    std::string line;
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) line += '\t';
      line += fields[i];
    }
    line += '\n';
    std::fputs(line.c_str(), output);
  }
}

int RunListPorts(std::FILE* output, std::FILE* errors) {
  serial::PortList list;
  try {
    serial::ListSerialPorts(list);
  } catch (const serial::PortListingFailure& failure) {
    std::fprintf(errors, "%s\n", failure.what());
    return kExitCommandFailed;
  }
  PrintPortList(list, serial::DescribePort, output);
  return kExitDone;
}

}  // namespace kpx::cli
