#include "serial/port_enumeration.h"

#include <string>

namespace kpx::serial {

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

}  // namespace kpx::serial
