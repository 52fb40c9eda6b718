#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The machine's serial ports, for the operator to pick the one that the controller is cabled to.
//
// A failure ends the enumeration at once and is raised as a PortListingFailure whose what() is the
// message text itself, as the operator reads it. Entries gathered before it stay in the list,
// unprobed and uncompleted.
namespace kpx::serial {

class PortListingFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SSerInfo {
  std::string devicePath;  // what the probe opens
  std::string portName;    // what the port is opened under
  std::string friendlyName;
  bool isUsb = false;
  std::string description;
  bool unavailable = false;  // absent or held by another program when the list was made
};

using PortList = std::vector<SSerInfo>;

// Whether the port can be had for exclusive reading and writing right now. It changes no line
// setting and never waits for a carrier.
class PortProbe {
 public:
  virtual ~PortProbe() = default;
  virtual bool Opens(const std::string& devicePath) = 0;
};

// The system's version, as far as the choice of method needs it.
class VersionSource {
 public:
  static constexpr std::uint32_t kPlatformNt = 2;
  virtual ~VersionSource() = default;
  virtual bool Read(std::uint32_t& majorVersion, std::uint32_t& platformId, std::uint32_t& error) = 0;
};

// Present devices of the COM-port interface class.
class DeviceInterfaceSource {
 public:
  enum class Next { Found, End, Failed };
  enum class Property { FriendlyName, DeviceDescription, LocationInformation };

  virtual ~DeviceInterfaceSource() = default;
  virtual bool OpenSet(std::uint32_t& error) = 0;
  // Selects the interface at `index`; End once there are no more.
  virtual Next Select(std::uint32_t index, std::uint32_t& error) = 0;
  virtual bool SelectedPath(std::string& path, std::uint32_t& error) = 0;
  virtual bool SelectedProperty(Property property, std::string& value) = 0;
  virtual void CloseSet() = 0;
};

// Registry keys, opened for reading.
class RegistrySource {
 public:
  using Key = std::uintptr_t;
  static constexpr Key kLocalMachine = 0x80000002;

  virtual ~RegistrySource() = default;
  virtual bool OpenKey(Key parent, const std::string& subkey, Key& opened) = 0;
  // False for any result but success, the end of the subkeys included.
  virtual bool EnumSubkey(Key key, std::uint32_t index, std::string& name) = 0;
  virtual bool QueryValue(Key key, const std::string& name, std::string& value) = 0;
  virtual void CloseKey(Key key) = 0;
};

struct WindowsPortSources {
  VersionSource& version;
  DeviceInterfaceSource& interfaces;
  RegistrySource& registry;
  PortProbe& probe;
};

// The path of a port name in the system's device namespace: '\\.\COM3' for 'COM3'.
std::string DevicePathOf(const std::string& portName);
// The path under which a port given by name opens: one already in the device namespace
// (\\.\COM12, \\?\...) as it is, any other as DevicePathOf makes it, since COM10 and above exist
// only there (the prefix is harmless below them).
std::string OpenablePathOf(const std::string& name);

// Empties the list, chooses the method from the system version, runs it, then completes the
// entries.
void ListSerialPorts(PortList& list, WindowsPortSources& sources);
void ListPortsByInterface(PortList& list, DeviceInterfaceSource& interfaces);
void ListPortsByNumber(PortList& list);
void ListPortsFromEnumKey(PortList& list, RegistrySource& registry);
void ReadPortDeviceKeys(PortList& list, RegistrySource& registry, RegistrySource::Key deviceKey, bool isUsb);
// Whether a port given by name (one the machine's list lacks) can be had now, probed as the
// listed ports are.
bool NamedPortOpens(const std::string& name);

// Probes every entry and fills in the names that its method left empty.
void CompletePortEntries(PortList& list, PortProbe& probe);

// The machine's ports by the method of this platform, completed.
void ListSerialPorts(PortList& list);

// What the system tells of a port beyond its entry: a path that names the adapter in whatever
// socket it is plugged (Linux: /dev/serial/by-id/…), and the latency timer of a USB adapter that
// has one, in milliseconds. Empty where the system tells nothing.
struct PortDetails {
  std::string stablePath;
  std::optional<unsigned> latencyTimerMs;
};
PortDetails DescribePort(const std::string& portName);

// A latency timer above this holds every short reply back noticeably.
inline constexpr unsigned kSlowLatencyTimerMs = 2;
// The log line that says an adapter's latency timer is slow, and where the operator lowers it.
std::string SlowLatencyTimerText(const std::string& portName, unsigned milliseconds);

// The latency timer of the FTDI adapter behind the port, from the device parameters that its
// driver keeps in the registry (HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\…).
std::optional<unsigned> FtdiLatencyTimer(RegistrySource& registry, const std::string& portName);
inline constexpr const char* kFtdiBusKey = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

}  // namespace kpx::serial
