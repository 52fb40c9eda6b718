#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kpx::cli {

enum class Command { None, Help, Headless, ListPorts, LoadFirmware, LoadJournal, Erase };

struct Options {
  Command command = Command::None;
  std::filesystem::path file;                    // for the two loaders
  std::optional<std::filesystem::path> dataDir;  // the executable's folder when absent
  std::optional<std::string> port;               // headless: the device; a new pty when absent
  std::optional<std::filesystem::path> link;     // headless on a pty: a symbolic link to it
  bool noReconnect = false;
  bool realTime = false;  // headless: real-time scheduling for the reader thread
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line was understood
};

ParseResult ParseOptions(int argc, char* const argv[]);
std::string UsageText(const std::string& programName);

}  // namespace kpx::cli
