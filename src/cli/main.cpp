/*
 * Program entry point. It parses the command line once and runs exactly one action, chosen by the
 * parsed command. A parse error goes to standard error with the usage text and exits with
 * kExitUsage. Version and help print to standard output and exit with kExitDone.
 */
#include <cstdio>
#include <filesystem>

#include "cli/headless_runner.h"
#include "cli/image_command_runner.h"
#include "cli/options.h"
#include "cli/port_listing.h"
#include "cli/window_launcher.h"
#include "platform/standard_descriptors.h"
#include "version/resource_ver.h"

int main(int argc, char* argv[]) {
  kpx::platform::OpenMissingStandardDescriptors();
  using namespace kpx::cli;
  // With argc 0 there is no argv[0], so the messages use the fixed name instead.
  const std::string programName = std::filesystem::path(argc > 0 ? argv[0] : "kpx-emulator").filename().string();
  const ParseResult parsed = ParseOptions(argc, argv);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\n\n%s", programName.c_str(), parsed.error.c_str(), UsageText(programName).c_str());
    return kExitUsage;
  }
  if (parsed.options.command == Command::Version) {
    std::printf("%s\n", kpx::version::ProgramVersionText().c_str());
    return kExitDone;
  }
  if (parsed.options.command == Command::Help) {
    std::fputs(UsageText(programName).c_str(), stdout);
    return kExitDone;
  }
  if (parsed.options.command == Command::Headless) return RunHeadless(parsed.options);
  if (parsed.options.command == Command::ListPorts) return RunListPorts(stdout, stderr);
  if (parsed.options.command == Command::Window) return RunWindow(argc, argv, parsed.options);
  // The commands not tested above end here, such as the image loads, --erase, the saves and
  // --info.
  return RunImageCommand(parsed.options, stdout, stderr);
}
