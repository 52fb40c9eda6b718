#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kpx::cli {

enum class Command { None, Help, LoadFirmware, LoadJournal, Erase };

struct Options {
  Command command = Command::None;
  std::filesystem::path file;                    // for the two loaders
  std::optional<std::filesystem::path> dataDir;  // the executable's folder when absent
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line was understood
};

ParseResult ParseOptions(int argc, char* const argv[]);
std::string UsageText(const std::string& programName);

}  // namespace kpx::cli
