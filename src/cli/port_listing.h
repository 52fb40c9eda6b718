#pragma once

#include <cstdio>

#include "serial/port_enumeration.h"

namespace kpx::cli {

// One line a port: the device, the name shown to the operator and the flags "usb" and "busy"
// where set, separated by tabs.
void PrintPortList(const serial::PortList& list, std::FILE* output);

// Lists the machine's ports; a failure goes to `errors`. Returns the exit status.
int RunListPorts(std::FILE* output, std::FILE* errors);

}  // namespace kpx::cli
