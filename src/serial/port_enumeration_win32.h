#pragma once

#include <windows.h>
// The setup API needs the base types above.
#include <setupapi.h>

#include "serial/port_enumeration.h"

namespace kpx::serial {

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
// The latency timer of the FTDI adapter behind the port, from the device parameters that its
// driver keeps in the registry (HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\…).
std::optional<unsigned> FtdiLatencyTimer(RegistrySource& registry, const std::string& portName);
inline constexpr const char* kFtdiBusKey = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";


class Win32VersionSource : public VersionSource {
 public:
  bool Read(std::uint32_t& majorVersion, std::uint32_t& platformId, std::uint32_t& error) override;
};

// The present devices of the COM-port interface class, through the setup API.
class SetupApiInterfaceSource : public DeviceInterfaceSource {
 public:
  ~SetupApiInterfaceSource() override { CloseSet(); }

  bool OpenSet(std::uint32_t& error) override;
  Next Select(std::uint32_t index, std::uint32_t& error) override;
  bool SelectedPath(std::string& path, std::uint32_t& error) override;
  bool SelectedProperty(Property property, std::string& value) override;
  void CloseSet() override;

 private:
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVICE_INTERFACE_DATA selected{};
  SP_DEVINFO_DATA device{};
};

class Win32RegistrySource : public RegistrySource {
 public:
  bool OpenKey(Key parent, const std::string& subkey, Key& opened) override;
  bool EnumSubkey(Key key, std::uint32_t index, std::string& name) override;
  bool QueryValue(Key key, const std::string& name, std::string& value) override;
  void CloseKey(Key key) override;
};

// Opens the port for exclusive reading and writing and closes it again at once.
class Win32PortProbe : public PortProbe {
 public:
  bool Opens(const std::string& devicePath) override;
};

}  // namespace kpx::serial
