#pragma once

#include <filesystem>

#include "serial/port_enumeration.h"

namespace kpx::serial {

// Where a Linux system describes its ttys.
struct SysfsLayout {
  std::filesystem::path classTty = "/sys/class/tty";
  std::filesystem::path devices = "/dev";
  std::filesystem::path serialById = "/dev/serial/by-id";
};

PortDetails DescribePort(const std::string& devicePath, const SysfsLayout& layout);

// The real serial ports among the ttys: those with a device behind them, less phantom 8250
// ports (type 0). The kernel's console is marked unavailable, so that start-up never takes it.
void ListPortsFromSysfs(PortList& list, const SysfsLayout& layout);

// Opens without waiting for a carrier and asks for the same lock that the serial port takes.
class PosixPortProbe : public PortProbe {
 public:
  bool Opens(const std::string& devicePath) override;
};

}  // namespace kpx::serial
