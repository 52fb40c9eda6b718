#pragma once

#include <windows.h>
// The setup API needs the base types above.
#include <setupapi.h>

#include "serial/port_enumeration.h"

namespace kpx::serial {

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
