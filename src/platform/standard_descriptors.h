#pragma once

namespace kpx::platform {

// Gives descriptors 0, 1 and 2 to /dev/null where the parent left them closed (service managers
// and scripts that run `program >&-` do). Every open takes the lowest free number: a port or an
// image file opened as descriptor 1 would otherwise receive everything the program prints.
// Call first thing in main, before anything is opened.
void OpenMissingStandardDescriptors();

}  // namespace kpx::platform
