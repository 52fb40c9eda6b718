#include "platform/standard_descriptors.h"

namespace kpx::platform {

// Ports and files are opened as handles, which never take the number of a closed standard stream.
void OpenMissingStandardDescriptors() {}

}  // namespace kpx::platform
