// kpxctl: plays the controller on a KPX line, to check an emulator or a device by hand or from a
// script.
#include "client/commands.h"
#include "platform/standard_descriptors.h"

int main(int argc, char* argv[]) {
  kpx::platform::OpenMissingStandardDescriptors();
  return kpx::client::RunKpxctl(argc, argv);
}
