#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "serial/port_enumeration.h"

namespace kpx::cli {

// One line a port, its fields separated by tabs: the device, the name shown to the operator, the
// flags "usb" and "busy" where set, the adapter's stable path and its latency timer where the
// system tells them ("latency 16 ms"); a field the system says nothing of is empty, and empty
// fields at the end are left out. Control characters in a name are written as \xHH.
void PrintPortList(const serial::PortList& list,
                   const std::function<serial::PortDetails(const std::string&)>& describe, std::FILE* output);

// Lists the machine's ports; a failure goes to `errors`. Returns the exit status.
int RunListPorts(std::FILE* output, std::FILE* errors);

}  // namespace kpx::cli
