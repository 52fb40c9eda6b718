#include "serial/port_enumeration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kpx::serial {
namespace {

constexpr std::uint32_t kFixedPortCount = 16;
const std::string kEnumKey = "Enum";
const std::string kEnumText = "Could not read from HKLM\\Enum";

[[noreturn]] void Raise(const char* format, std::uint32_t error) {
  char message[128];
  std::snprintf(message, sizeof message, format, static_cast<unsigned long>(error));
  throw PortListingFailure(message);
}

// Closes the set however the method ends.
class InterfaceSet {
 public:
  explicit InterfaceSet(DeviceInterfaceSource& source) : interfaces(source) {}
  ~InterfaceSet() { interfaces.CloseSet(); }
  InterfaceSet(const InterfaceSet&) = delete;
  InterfaceSet& operator=(const InterfaceSet&) = delete;

 private:
  DeviceInterfaceSource& interfaces;
};

// An open registry key, closed however the walk ends.
class OpenKey {
 public:
  // A key that the walk cannot do without: its failure is raised.
  OpenKey(RegistrySource& source, RegistrySource::Key parent, const std::string& name, const std::string& failure)
      : OpenKey(source, parent, name) {
    if (!opened) throw PortListingFailure(failure);
  }
  // A key that may be missing: Opened() tells.
  OpenKey(RegistrySource& source, RegistrySource::Key parent, const std::string& name)
      : registry(source), opened(source.OpenKey(parent, name, key)) {}
  ~OpenKey() {
    if (opened) registry.CloseKey(key);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  RegistrySource::Key Get() const { return key; }
  bool Opened() const { return opened; }

 private:
  RegistrySource& registry;
  RegistrySource::Key key = 0;
  bool opened;
};

}  // namespace

std::string DevicePathOf(const std::string& portName) { return "\\\\.\\" + portName; }

std::string OpenablePathOf(const std::string& name) {
  return name.rfind("\\\\", 0) == 0 ? name : DevicePathOf(name);
}

void ListSerialPorts(PortList& list, WindowsPortSources& sources) {
  list.clear();
  std::uint32_t majorVersion = 0;
  std::uint32_t platformId = 0;
  std::uint32_t error = 0;
  if (!sources.version.Read(majorVersion, platformId, error)) Raise("Could not get OS version. (err=%lx)", error);
  if (majorVersion >= 5) {
    ListPortsByInterface(list, sources.interfaces);
  } else if (platformId == VersionSource::kPlatformNt) {
    ListPortsByNumber(list);
  } else {
    ListPortsFromEnumKey(list, sources.registry);
  }
  CompletePortEntries(list, sources.probe);
}

void ListPortsByInterface(PortList& list, DeviceInterfaceSource& interfaces) {
  std::uint32_t error = 0;
  if (!interfaces.OpenSet(error)) Raise("SetupDiGetClassDevs failed. (err=%lx)", error);
  const InterfaceSet set(interfaces);
  using Property = DeviceInterfaceSource::Property;
  for (std::uint32_t index = 0;; ++index) {
    const auto next = interfaces.Select(index, error);
    if (next == DeviceInterfaceSource::Next::End) break;
    if (next == DeviceInterfaceSource::Next::Failed) Raise("SetupDiEnumDeviceInterfaces failed. (err=%lx)", error);

    SSerInfo entry;
    if (!interfaces.SelectedPath(entry.devicePath, error)) {
      Raise("SetupDiGetDeviceInterfaceDetail failed. (err=%lx)", error);
    }
    const bool named = interfaces.SelectedProperty(Property::FriendlyName, entry.friendlyName) &&
                       interfaces.SelectedProperty(Property::DeviceDescription, entry.description);
    std::string location;
    entry.isUsb = interfaces.SelectedProperty(Property::LocationInformation, location) && location.rfind("USB", 0) == 0;
    if (named) list.push_back(entry);
  }
}

void ListPortsByNumber(PortList& list) {
  for (std::uint32_t n = 1; n <= kFixedPortCount; ++n) {
    SSerInfo entry;
    entry.portName = "COM" + std::to_string(n);
    entry.devicePath = DevicePathOf(entry.portName);
    list.push_back(entry);
  }
}

void ListPortsFromEnumKey(PortList& list, RegistrySource& registry) {
  const OpenKey enumKey(registry, RegistrySource::kLocalMachine, kEnumKey, kEnumText);
  std::string enumeratorName;
  for (std::uint32_t e = 0; registry.EnumSubkey(enumKey.Get(), e, enumeratorName); ++e) {
    const OpenKey enumerator(registry, enumKey.Get(), enumeratorName, kEnumText + "\\" + enumeratorName);
    const bool isUsb = enumeratorName == "USBPORTS";
    std::string deviceName;
    for (std::uint32_t d = 0; registry.EnumSubkey(enumerator.Get(), d, deviceName); ++d) {
      if (!isUsb && deviceName != "*PNP0500" && deviceName != "*PNP0501") continue;
      const OpenKey device(registry, enumerator.Get(), deviceName,
                           kEnumText + "\\" + enumeratorName + "\\" + deviceName);
      ReadPortDeviceKeys(list, registry, device.Get(), isUsb);
    }
  }
}

void ReadPortDeviceKeys(PortList& list, RegistrySource& registry, RegistrySource::Key deviceKey, bool isUsb) {
  std::string instanceName;
  for (std::uint32_t i = 0; registry.EnumSubkey(deviceKey, i, instanceName); ++i) {
    const OpenKey instance(registry, deviceKey, instanceName, kEnumText + "\\...\\" + instanceName);
    SSerInfo entry;
    if (!registry.QueryValue(instance.Get(), "PORTNAME", entry.portName)) continue;
    if (!registry.QueryValue(instance.Get(), "FRIENDLYNAME", entry.friendlyName)) entry.friendlyName.clear();
    entry.devicePath = DevicePathOf(entry.portName);
    entry.isUsb = isUsb;
    // The last instance of a port name decides its entry, which keeps the first one's place.
    const auto same = std::find_if(list.begin(), list.end(),
                                   [&](const SSerInfo& listed) { return listed.portName == entry.portName; });
    if (same != list.end()) {
      *same = entry;
    } else {
      list.push_back(entry);
    }
  }
}

void CompletePortEntries(PortList& list, PortProbe& probe) {
  for (SSerInfo& entry : list) {
    // The probe never clears the flag, so an entry that its method already marked (the console)
    // is left unopened.
    if (!entry.unavailable && !probe.Opens(entry.devicePath)) entry.unavailable = true;
    if (entry.friendlyName.empty()) entry.friendlyName = entry.portName;
    if (entry.description.empty()) {
      // 'Communications Port (COM1)' is described as 'Communications Port'.
      entry.description = entry.friendlyName;
      const auto open = entry.description.find(" (");
      const auto close = entry.description.find(')');
      if (open != std::string::npos && open > 0 && close == entry.description.size() - 1) {
        entry.description.resize(open);
      }
    }
    if (entry.portName.empty()) {
      // 'USB Serial Port (COM7)' names COM7, 'Bluetooth Port (COM5-1)' names COM5.
      const std::string& name = entry.friendlyName;
      entry.description = name;
      const auto Position = [](std::size_t found) {
        return found == std::string::npos ? -1L : static_cast<long>(found);
      };
      const long start = Position(name.find(" ("));
      long end = Position(name.rfind('-'));
      if (end <= start) end = Position(name.rfind(')'));
      if (end <= start) end = Position(name.rfind(' '));
      if (start > 0) {
        const long count = end - start - 2;
        entry.portName = count > 0 ? name.substr(static_cast<std::size_t>(start + 2), static_cast<std::size_t>(count))
                                   : std::string();
      }
    }
  }
}

std::optional<unsigned> FtdiLatencyTimer(RegistrySource& registry, const std::string& portName) {
  // A port without an FTDI adapter behind it has nothing here: none of this is a failure.
  const OpenKey bus(registry, RegistrySource::kLocalMachine, kFtdiBusKey);
  if (!bus.Opened()) return std::nullopt;
  std::string deviceName;
  for (std::uint32_t d = 0; registry.EnumSubkey(bus.Get(), d, deviceName); ++d) {
    const OpenKey device(registry, bus.Get(), deviceName);
    std::string instanceName;
    for (std::uint32_t i = 0; device.Opened() && registry.EnumSubkey(device.Get(), i, instanceName); ++i) {
      const OpenKey instance(registry, device.Get(), instanceName);
      if (!instance.Opened()) continue;
      const OpenKey parameters(registry, instance.Get(), "Device Parameters");
      std::string named;
      std::string timer;
      if (!parameters.Opened() || !registry.QueryValue(parameters.Get(), "PortName", named) || named != portName ||
          !registry.QueryValue(parameters.Get(), "LatencyTimer", timer)) {
        continue;
      }
      char* end = nullptr;
      const unsigned long milliseconds = std::strtoul(timer.c_str(), &end, 10);
      if (timer.empty() || *end != '\0') return std::nullopt;
      return static_cast<unsigned>(milliseconds);
    }
  }
  return std::nullopt;
}

}  // namespace kpx::serial
