#include "cli/options.h"

#include <getopt.h>

namespace kpx::cli {
namespace {

enum OptionId : int { kHelp = 'h', kDataDir = 256, kLoadFirmware, kLoadJournal, kErase };

bool SetCommand(Options& options, Command command, std::string& error) {
  if (options.command != Command::None && options.command != command) {
    error = "only one of --load-firmware, --load-journal and --erase may be given";
    return false;
  }
  options.command = command;
  return true;
}

}  // namespace

ParseResult ParseOptions(int argc, char* const argv[]) {
  static const option kLongOptions[] = {
      {"help", no_argument, nullptr, kHelp},
      {"data-dir", required_argument, nullptr, kDataDir},
      {"load-firmware", required_argument, nullptr, kLoadFirmware},
      {"load-journal", required_argument, nullptr, kLoadJournal},
      {"erase", no_argument, nullptr, kErase},
      {nullptr, 0, nullptr, 0},
  };
  ParseResult result;
  Options& options = result.options;
  // 0 rather than 1 makes glibc start afresh, so the parser can run more than once per process;
  // the leading ':' lets us word the errors ourselves.
  optind = 0;
  opterr = 0;
  int id;
  while ((id = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
    switch (id) {
      case kHelp: options.command = Command::Help; return result;
      case kDataDir: options.dataDir = optarg; break;
      case kLoadFirmware:
      case kLoadJournal:
        if (!SetCommand(options, id == kLoadFirmware ? Command::LoadFirmware : Command::LoadJournal, result.error)) {
          return result;
        }
        options.file = optarg;
        break;
      case kErase:
        if (!SetCommand(options, Command::Erase, result.error)) return result;
        break;
      case ':': result.error = std::string("option ") + argv[optind - 1] + " needs a value"; return result;
      default: result.error = std::string("unknown option ") + argv[optind - 1]; return result;
    }
  }
  if (optind < argc) {
    result.error = std::string("unexpected argument ") + argv[optind];
  } else if (options.command == Command::None) {
    result.error = "no command given";
  }
  return result;
}

std::string UsageText(const std::string& programName) {
  return "Usage: " + programName + R"( [--data-dir DIR] COMMAND

Emulator of the KPX serial memory device. The device memory lives in three image
files, KPX_memf.bin (firmware, area F), KPX_memj.bin (15 journals, area J) and
KPX_memu.bin (area U); missing files are created and formatted.

Commands on the memory images:
  --load-firmware FILE  copy FILE into area F from offset 0 (at most 262208 bytes);
                        ".bin" is added to a name without an extension
  --load-journal FILE   put a saved journal of exactly 262400 bytes into the next
                        journal slot of area J, as if the controller had written it;
                        ".jur" is added to a name without an extension
  --erase               erase area J: every journal and the journal cursors

Options:
  --data-dir DIR        folder of the image files, created if missing
                        (default: the folder of this program)
  -h, --help            show this text

Exit status: 0 done; 1 the command failed or warned (the message says which);
3 the image files cannot be used; 64 the command line is wrong.
)";
}

}  // namespace kpx::cli
