/*
 * Lists the machine's serial ports on Windows by one of three methods, chosen from the system
 * version: the setup API's present COM-port interfaces, a fixed COM1 to COM16 list, or a walk of
 * the registry's Enum tree; the resulting entries are then probed and completed. All system access
 * goes through the source interfaces, with the Win32 classes here as the real ones, so the listing
 * functions run unchanged against other sources. A failure in a step the listing needs is raised
 * as PortListingFailure carrying the Win32 error in hex, while InterfaceSet and OpenKey close the
 * set and keys on both normal and thrown exits. FtdiLatencyTimer reads an FTDI adapter's latency
 * timer from the registry, where every missing key just means no value.
 */
#include "serial/port_enumeration_win32.h"

#include <cstring>

#include <initguid.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kpx::serial {
namespace {

// The COM-port device interface class.
DEFINE_GUID(kComPortInterface, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);

// The property buffer is this size, but only one byte less is offered to the call.
constexpr DWORD kPropertySize = 256;
// Subkey names and registry values are read into buffers of this size, so a longer one makes the
// call fail.
constexpr DWORD kRegistryTextSize = 128;

// Any other key is a handle that OpenKey cast to Key, and the cast back restores it.
HKEY AsHandle(RegistrySource::Key key) {
  // The predefined root is a sign-extended 32-bit value on 64-bit Windows.
  return key == RegistrySource::kLocalMachine ? HKEY_LOCAL_MACHINE : reinterpret_cast<HKEY>(key);
}

}  // namespace

// The structure's size must be set before the call. Because it starts zeroed, a failed read
// reports version 0 and platform 0 along with the error.
bool Win32VersionSource::Read(std::uint32_t& majorVersion, std::uint32_t& platformId, std::uint32_t& error) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const BOOL read = ::GetVersionExA(&version);
#pragma GCC diagnostic pop
  error = read ? 0 : ::GetLastError();
  majorVersion = version.dwMajorVersion;
  platformId = version.dwPlatformId;
  return read != FALSE;
}

// Closing first means a repeated OpenSet never leaves the earlier set open. DIGCF_PRESENT keeps
// only devices that are present now.
bool SetupApiInterfaceSource::OpenSet(std::uint32_t& error) {
  CloseSet();
  set = ::SetupDiGetClassDevsA(&kComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  error = set == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  return set != INVALID_HANDLE_VALUE;
}

// The setup API needs cbSize set on every call. Only ERROR_NO_MORE_ITEMS counts as the end; any
// other error is Failed, which ListPortsByInterface raises.
DeviceInterfaceSource::Next SetupApiInterfaceSource::Select(std::uint32_t index, std::uint32_t& error) {
  selected = SP_DEVICE_INTERFACE_DATA{};
  selected.cbSize = sizeof selected;
  if (::SetupDiEnumDeviceInterfaces(set, nullptr, &kComPortInterface, index, &selected)) return Next::Found;
  error = ::GetLastError();
  return error == ERROR_NO_MORE_ITEMS ? Next::End : Next::Failed;
}

// Uses the interface chosen by the last Select, and also fills `device`, which SelectedProperty
// reads. SelectedPath must therefore run before the properties of each interface.
bool SetupApiInterfaceSource::SelectedPath(std::string& path, std::uint32_t& error) {
  // Asked for its size first: a fixed buffer would end the whole listing at the first port
  // whose interface path is long, as those of USB adapters can be.
  DWORD size = 0;
  ::SetupDiGetDeviceInterfaceDetailA(set, &selected, nullptr, 0, &size, nullptr);
  // Never smaller than the fixed structure, so cbSize can be written even if the first call
  // reports no size.
  std::vector<std::uint8_t> buffer(std::max<DWORD>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)));
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  // cbSize is the size of the fixed structure, not of the whole buffer.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  device = SP_DEVINFO_DATA{};
  device.cbSize = sizeof device;
  if (!::SetupDiGetDeviceInterfaceDetailA(set, &selected, detail, static_cast<DWORD>(buffer.size()), nullptr,
                                          &device)) {
    error = ::GetLastError();
    return false;
  }
  // This is the path that the probe later opens for the entry.
  path = detail->DevicePath;
  return true;
}

// Any property other than the friendly name and the description reads the location information.
bool SetupApiInterfaceSource::SelectedProperty(Property property, std::string& value) {
  const DWORD code = property == Property::FriendlyName        ? SPDRP_FRIENDLYNAME
                     : property == Property::DeviceDescription ? SPDRP_DEVICEDESC
                                                               : SPDRP_LOCATION_INFORMATION;
  BYTE text[kPropertySize] = {};
  // One byte is kept back so that a value without its terminating zero still ends.
  if (!::SetupDiGetDeviceRegistryPropertyA(set, &device, code, nullptr, text, kPropertySize - 1, nullptr)) {
    return false;
  }
  // At most 255 bytes arrive in a zero-filled buffer, so the text always ends.
  value = reinterpret_cast<const char*>(text);
  return true;
}

// Safe to call repeatedly: the handle is reset, so the destructor, InterfaceSet and OpenSet can
// all call it.
void SetupApiInterfaceSource::CloseSet() {
  if (set != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set);
  set = INVALID_HANDLE_VALUE;
}

bool Win32RegistrySource::OpenKey(Key parent, const std::string& subkey, Key& opened) {
  HKEY key = nullptr;
  // The caller owns the opened key and must close it with CloseKey.
  if (::RegOpenKeyExA(AsHandle(parent), subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  opened = reinterpret_cast<Key>(key);
  return true;
}

bool Win32RegistrySource::EnumSubkey(Key key, std::uint32_t index, std::string& name) {
  char text[kRegistryTextSize];
  // On entry this is the buffer size; on return it is the count of characters copied, without the
  // terminator.
  DWORD length = sizeof text;
  if (::RegEnumKeyExA(AsHandle(key), index, text, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  name.assign(text, length);
  return true;
}

bool Win32RegistrySource::QueryValue(Key key, const std::string& name, std::string& value) {
  // The extra zeroed byte ends a text value that fills all 128 bytes offered.
  char text[kRegistryTextSize + 1] = {};
  DWORD length = kRegistryTextSize;
  DWORD type = REG_NONE;
  if (::RegQueryValueExA(AsHandle(key), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text), &length) !=
      ERROR_SUCCESS) {
    return false;
  }
  // For example, a REG_DWORD holding 16 comes back as "16".
  if (type == REG_DWORD && length == sizeof(DWORD)) {
    // Numbers come as their decimal text, as the sources' other values do.
    DWORD number = 0;
    std::memcpy(&number, text, sizeof number);
    value = std::to_string(number);
  } else {
    // Any other type is taken as text up to its first zero byte.
    value = text;
  }
  return true;
}

void Win32RegistrySource::CloseKey(Key key) { ::RegCloseKey(AsHandle(key)); }

// "COM12" is opened as "\\.\COM12"; a name already starting with two backslashes is opened as
// given.
bool NamedPortOpens(const std::string& name) { return Win32PortProbe().Opens(OpenablePathOf(name)); }

// Share mode 0 asks for sole use of the port. Any failure to open, whatever its cause, counts as
// not available.
bool Win32PortProbe::Opens(const std::string& devicePath) {
  const HANDLE port =
      ::CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(port);
  return true;
}

PortDetails DescribePort(const std::string& portName) {
  Win32RegistrySource registry;
  // Windows gives no stable path here, so only the latency timer is filled.
  return {"", FtdiLatencyTimer(registry, portName)};
}

std::string SlowLatencyTimerText(const std::string& portName, unsigned milliseconds) {
  return "Таймер задержки адаптера " + portName + ": " + std::to_string(milliseconds) +
         " мс; каждый ответ ждёт его. Поставьте 1 мс: Диспетчер устройств → " + portName +
         " → Свойства → Параметры порта → Дополнительно → Время ожидания (Latency Timer), затем "
         "переподключите адаптер.";
}

void ListSerialPorts(PortList& list) {
  Win32VersionSource version;
  SetupApiInterfaceSource interfaces;
  Win32RegistrySource registry;
  Win32PortProbe probe;
  // The real sources live on the stack for the length of this call only.
  WindowsPortSources sources{version, interfaces, registry, probe};
  ListSerialPorts(list, sources);
}

// The methods of the Windows versions, chosen by the system's version.
namespace {

// ListPortsByNumber lists this many ports whether or not they exist; the probe then marks absent
// ones unavailable.
constexpr std::uint32_t kFixedPortCount = 16;
const std::string kEnumKey = "Enum";
// The start of every failure message in the Enum walk, extended with the path of the key that
// failed.
const std::string kEnumText = "Could not read from HKLM\\Enum";

// The format takes the error through one %lx; the message is cut at 127 characters.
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
  // Only closes the set; the set is opened beforehand by the caller.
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
  // Must stay declared before `opened`; otherwise this default would overwrite the key that
  // opened's initialiser has just stored.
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
  // Major version 5 or above uses interfaces; below that, NT uses the fixed list and any other
  // platform uses the Enum key.
  if (majorVersion >= 5) {
    ListPortsByInterface(list, sources.interfaces);
  } else if (platformId == VersionSource::kPlatformNt) {
    ListPortsByNumber(list);
  } else {
    ListPortsFromEnumKey(list, sources.registry);
  }
  // Every method's list is probed and completed the same way.
  CompletePortEntries(list, sources.probe);
}

void ListPortsByInterface(PortList& list, DeviceInterfaceSource& interfaces) {
  std::uint32_t error = 0;
  if (!interfaces.OpenSet(error)) Raise("SetupDiGetClassDevs failed. (err=%lx)", error);
  // Created only after the set opened, so every later Raise closes the set.
  const InterfaceSet set(interfaces);
  using Property = DeviceInterfaceSource::Property;
  for (std::uint32_t index = 0;; ++index) {
    const auto next = interfaces.Select(index, error);
    if (next == DeviceInterfaceSource::Next::End) break;
    if (next == DeviceInterfaceSource::Next::Failed) Raise("SetupDiEnumDeviceInterfaces failed. (err=%lx)", error);

    SSerInfo entry;
    // A path that cannot be read ends the whole listing.
    if (!interfaces.SelectedPath(entry.devicePath, error)) {
      Raise("SetupDiGetDeviceInterfaceDetail failed. (err=%lx)", error);
    }
    // The description is read only once the friendly name has been, and the entry is kept only
    // when both are read.
    const bool named = interfaces.SelectedProperty(Property::FriendlyName, entry.friendlyName) &&
                       interfaces.SelectedProperty(Property::DeviceDescription, entry.description);
    std::string location;
    // For example, a location of "USB..." marks the entry as USB; a missing location leaves it
    // false.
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
  // Walks Enum, then enumerator, device and instance keys. Each key has to open, or the walk
  // raises with its path.
  for (std::uint32_t e = 0; registry.EnumSubkey(enumKey.Get(), e, enumeratorName); ++e) {
    const OpenKey enumerator(registry, enumKey.Get(), enumeratorName, kEnumText + "\\" + enumeratorName);
    const bool isUsb = enumeratorName == "USBPORTS";
    std::string deviceName;
    for (std::uint32_t d = 0; registry.EnumSubkey(enumerator.Get(), d, deviceName); ++d) {
      // Under USBPORTS every device key is read; under any other enumerator, only *PNP0500 and
      // *PNP0501 are.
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
    // An instance without PORTNAME gives no entry.
    if (!registry.QueryValue(instance.Get(), "PORTNAME", entry.portName)) continue;
    // An empty friendly name is later filled from the port name by CompletePortEntries.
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

// Walks the device, instance and Device Parameters keys under the FTDI bus key. The first instance
// whose PortName matches and which has a LatencyTimer decides the result.
std::optional<unsigned> FtdiLatencyTimer(RegistrySource& registry, const std::string& portName) {
  // A port without an FTDI adapter behind it has nothing here: none of this is a failure.
  const OpenKey bus(registry, RegistrySource::kLocalMachine, kFtdiBusKey);
  if (!bus.Opened()) return std::nullopt;
  std::string deviceName;
  for (std::uint32_t d = 0; registry.EnumSubkey(bus.Get(), d, deviceName); ++d) {
    const OpenKey device(registry, bus.Get(), deviceName);
    std::string instanceName;
    // A device key that failed to open is skipped, because the condition is checked before
    // enumerating.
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
      // The DWORD comes as decimal text: "16" gives 16, while text with trailing characters gives
      // no value, and no further instances are searched.
      const unsigned long milliseconds = std::strtoul(timer.c_str(), &end, 10);
      if (timer.empty() || *end != '\0') return std::nullopt;
      return static_cast<unsigned>(milliseconds);
    }
  }
  return std::nullopt;
}

}  // namespace kpx::serial
