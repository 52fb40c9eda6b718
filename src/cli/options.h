#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_store.h"
#include "protocol/device_clock.h"
#include "protocol/fault_plan.h"
#include "records/run_records.h"
#include "scenario/scenario.h"
#include "serial/network_line.h"

namespace kpx::cli {

// Window: the operator window, what runs without a command.
enum class Command {
  Window,
  Help,
  Version,
  Headless,
  ListPorts,
  LoadFirmware,
  LoadJournal,
  Erase,
  // What the images hold, out to files and at a glance.
  SaveJournals,
  SaveJournal,
  SaveFirmware,
  Info,
};

struct Options {
  Command command = Command::Window;
  std::filesystem::path file;                    // for the loaders and the saves (--save-journals: a folder)
  std::optional<std::filesystem::path> dataDir;  // the executable's folder when absent
  std::optional<std::string> port;               // the device to serve (headless: a new pty when absent)
  bool pty = false;                              // a new pseudo-terminal (the window: added to its ports)
  std::optional<std::filesystem::path> link;     // on a pty: a symbolic link to it
  std::optional<serial::NetworkLine> serve;      // --tcp or --rfc2217: a line served over the network
  bool refuseNewClients = false;                 // --tcp-clients reject
  bool noReconnect = false;
  bool realTime = false;                   // headless: real-time scheduling for the reader thread
  std::vector<FaultRule> faults;           // in the order given
  std::optional<std::uint64_t> faultSeed;  // from the clock when absent
  bool pace = false;
  ClockSetting clock;            // --rtc and --rtc-frozen
  records::RecordPaths records;  // --log and --capture
  std::string arguments;         // as given, for the start of the log file
  bool json = false;             // --info as one JSON object
  std::optional<serial::NetworkLine> control;         // --control: where the control API listens
  std::optional<std::filesystem::path> controlToken;  // --control-token: the file holding its token
  std::optional<std::filesystem::path> replay;        // --replay: the capture whose replies are played
  SyncMode sync = SyncMode::Acknowledged;              // --sync
  std::shared_ptr<const scenario::Scenario> scenario;  // --scenario, read and checked
  std::optional<std::filesystem::path> report;         // --report: the verdict as JUnit XML
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line was understood
};

ParseResult ParseOptions(int argc, char* const argv[]);
// The faults of --fault with the seed of --fault-seed, or one from the clock.
FaultOptions LineFaults(const Options& options);
// The START line's text of the log file: the program, its version and the options it was given.
std::string StartText(const Options& options);
std::string UsageText(const std::string& programName);

}  // namespace kpx::cli
