#include "serial/port_enumeration_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace kpx::serial {
namespace {

namespace fs = std::filesystem;

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// ttyS2 before ttyS10: names compare by their letters, then by their number.
bool NaturalLess(const std::string& a, const std::string& b) {
  const auto Split = [](const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    const std::string number = name.substr(digits);
    return std::make_pair(name.substr(0, digits), number.empty() ? -1L : std::stol(number));
  };
  return Split(a) < Split(b);
}

// The USB product name of the device that a port belongs to, if it is on USB.
std::string UsbProduct(const fs::path& device) {
  for (fs::path at = device; at.has_relative_path(); at = at.parent_path()) {
    if (fs::exists(at / "product")) return FirstLine(at / "product");
  }
  return {};
}

std::string DriverName(const fs::path& device) {
  std::error_code error;
  const fs::path driver = fs::canonical(device / "driver", error);
  return error ? std::string() : driver.filename().string();
}

// What the operator reads, in the shape the system gives COM ports elsewhere:
// 'FT232R USB UART (ttyUSB0)'.
std::string FriendlyName(const std::string& tty, const fs::path& device, bool isUsb) {
  std::string label = isUsb ? UsbProduct(device) : std::string();
  if (label.empty()) {
    const std::string driver = DriverName(device);
    // The serial core's own drivers ("port", "serial8250", "serial") say nothing more than this.
    const bool core = driver.empty() || driver == "port" || driver.rfind("serial", 0) == 0;
    label = core ? "Serial port" : driver;
  }
  return label + " (" + tty + ")";
}

}  // namespace

void ListPortsFromSysfs(PortList& list, const SysfsLayout& layout) {
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(layout.classTty, error)) names.push_back(item.path().filename());
  if (error) throw PortListingFailure("Could not read " + layout.classTty.string() + ": " + error.message());
  std::sort(names.begin(), names.end(), NaturalLess);

  std::set<std::string> consoles;
  std::istringstream active(FirstLine(layout.classTty / "console" / "active"));
  for (std::string console; active >> console;) consoles.insert(console);

  for (const std::string& name : names) {
    const fs::path tty = layout.classTty / name;
    // Virtual terminals, pseudo-terminals and the console alias have no device behind them.
    const fs::path device = fs::canonical(tty / "device", error);
    if (error) continue;
    // An 8250 slot without hardware still has a node; its port type 0 says there is nothing.
    if (FirstLine(tty / "type") == "0") continue;

    SSerInfo entry;
    entry.devicePath = (layout.devices / name).string();
    entry.portName = entry.devicePath;
    entry.isUsb = device.string().find("/usb") != std::string::npos;
    entry.friendlyName = FriendlyName(name, device, entry.isUsb);
    entry.unavailable = consoles.count(name) != 0;
    list.push_back(entry);
  }
}

bool NamedPortOpens(const std::string& name) { return PosixPortProbe().Opens(name); }

bool PosixPortProbe::Opens(const std::string& devicePath) {
  // Non-blocking, so that a port without carrier cannot hold the open; no line setting changes.
  const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

PortDetails DescribePort(const std::string& devicePath, const SysfsLayout& layout) {
  PortDetails details;
  std::error_code error;
  const fs::path device = fs::canonical(devicePath, error);
  if (error) return details;
  for (const auto& link : fs::directory_iterator(layout.serialById, error)) {
    std::error_code unresolved;
    if (fs::canonical(link.path(), unresolved) == device) {
      details.stablePath = link.path().string();
      break;
    }
  }
  // USB serial drivers with a latency timer show it beside the port (ftdi_sio: latency_timer).
  const std::string timer = FirstLine(layout.classTty / device.filename() / "device" / "latency_timer");
  char* end = nullptr;
  const unsigned long milliseconds = std::strtoul(timer.c_str(), &end, 10);
  if (!timer.empty() && *end == '\0') details.latencyTimerMs = static_cast<unsigned>(milliseconds);
  return details;
}

PortDetails DescribePort(const std::string& portName) { return DescribePort(portName, SysfsLayout{}); }

std::string SlowLatencyTimerText(const std::string& portName, unsigned milliseconds) {
  std::error_code error;
  const std::string tty = fs::canonical(portName, error).filename().string();
  return "Таймер задержки адаптера " + portName + ": " + std::to_string(milliseconds) +
         " мс; каждый ответ ждёт его, а драйвер не дал его снизить. Поставьте 1 мс: echo 1 > "
         "/sys/bus/usb-serial/devices/" +
         tty + "/latency_timer (с правами root).";
}

void ListSerialPorts(PortList& list) {
  list.clear();
  ListPortsFromSysfs(list, SysfsLayout{});
  PosixPortProbe probe;
  CompletePortEntries(list, probe);
}

}  // namespace kpx::serial
