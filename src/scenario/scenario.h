#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_store.h"
#include "protocol/device_clock.h"
#include "protocol/fault_plan.h"

// A controller's test written down: the device at the start, steps tied to what the controller
// does, and what it must have done.
namespace kpx::scenario {

// What a step waits for.
struct Event {
  enum class Kind { Request, Offset, Journal, Ping, Seconds };
  Kind kind = Kind::Request;
  std::uint8_t code = 0;    // Request: the command
  std::uint32_t nth = 1;    // Request: its Nth since the line opened; Journal: the Nth finished
  AreaId area = AreaId::F;  // Offset: a block read or written that holds `offset` of `area`
  std::uint32_t offset = 0;
  std::uint8_t ping[2] = {};  // Ping: its two bytes
  // Seconds: this long after the line opened, or after step `after` was taken.
  std::chrono::milliseconds delay{};
  std::optional<std::size_t> after;
};

// What a step does.
struct Action {
  enum class Kind { Fault, StopAnswering, DropLine, Clock, LoadFirmware, LoadJournal, Erase, Faults, End };
  Kind kind = Kind::End;
  // Fault and StopAnswering: the faults put on the requests from the step's on; Faults: the
  // device's own faults in place of those it had.
  FaultOptions faults;
  std::string faultText;               // as written, for the log
  std::optional<std::uint32_t> count;  // Fault: how many requests it takes; none: every one from then on
  std::chrono::milliseconds span{};    // DropLine
  ClockSetting clock;
  std::string clockText;
  std::filesystem::path file;         // the loads, for the log
  std::vector<std::uint8_t> content;  // the loads, read when the scenario is
};

struct Step {
  std::string name;
  Event event;
  Action action;
};

// What the controller must have done. A goal is met once it is seen; a bound is judged on what
// was seen when the run ends, unless it is broken before.
struct Expectation {
  enum class Kind {
    Journals,           // goal: this many journals finished
    JournalFiles,       // goal: the newest journals, oldest first, each equal to a file
    FirmwareReadWhole,  // goal: F read from its start to its end
    UBlocksWritten,     // goal: this many U blocks written whole
    RequestsAtLeast,    // goal
    RequestsExactly,    // bound
    RequestsAtMost,     // bound
    NoChecksumFaults,   // bound
  };
  Kind kind = Kind::Journals;
  std::string name;  // as the file says it, for the verdict
  std::uint32_t count = 0;
  std::uint8_t code = 0;
  std::vector<std::vector<std::uint8_t>> journals;  // JournalFiles: each file's content
  bool IsGoal() const { return kind <= Kind::RequestsAtLeast; }
};

struct Scenario {
  std::filesystem::path file;
  // The device at the start.
  bool erase = false;
  std::optional<std::vector<std::uint8_t>> firmware;
  std::vector<std::vector<std::uint8_t>> journals;  // oldest first
  std::optional<ClockSetting> clock;
  std::vector<Step> steps;
  std::vector<Expectation> expectations;
  std::optional<std::chrono::milliseconds> timeLimit;
};

// The scenario in `file`, whose files are named relative to its folder; none when anything in it
// is wrong, with `error` naming the line and the key.
std::optional<Scenario> ReadScenario(const std::filesystem::path& file, std::string& error);
// The same from a scenario's text, files relative to `folder`; `name` names it in errors.
std::optional<Scenario> ParseScenario(const std::string& text, const std::string& name,
                                      const std::filesystem::path& folder, std::string& error);

}  // namespace kpx::scenario
