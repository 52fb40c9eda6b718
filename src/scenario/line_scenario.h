#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "scenario/scenario_run.h"
#include "server/line_server.h"

namespace kpx::scenario {

// A scenario run over a served line: sets the device up as the scenario says, carries out its
// steps' effects on the line server and ends the run with the verdict; the headless program and
// both windows hold one for --scenario. `recent`, when given, gives a broken expectation's report
// its log lines.
//
// Threading: the Effects calls come as the run makes them (the line's reader thread, under the
// device's receive lock, or the owner's); Prepare, Begin, Tick, Ending and Finish run on the
// owner's thread, which alone drops the line.
class LineScenario final : private Effects {
 public:
  LineScenario(const Scenario& scenario, LineServer& server, LogSink& log, const RecentLines* recent);
  ~LineScenario() override;

  // The device at the start, before the line is opened or between two of the controller's
  // sessions; the scenario's clock, when it names one, in place of `clock` (none: the clock is left
  // as it is). False, with `error`, when the device refuses.
  bool Prepare(const std::optional<ClockSetting>& clock, std::string& error);
  // Whether the device shows its requests to this run.
  bool Observes() { return server.ServedDevice().Observer() == &run; }
  // The line opened at `now`: the run sees the requests from here on.
  void Begin(std::chrono::steady_clock::time_point now);
  // Takes the steps due by `now` and the line drops they asked for.
  void Tick(std::chrono::steady_clock::time_point now);
  // Whether the run is over at `now`, and how.
  std::optional<Verdict::Ending> Ending(std::chrono::steady_clock::time_point now);
  // The verdict so far, or the run's last once it is over; the run goes on.
  Verdict Judge(std::chrono::steady_clock::time_point now, Verdict::Ending ending) { return run.Judge(now, ending); }
  bool Taken(std::size_t step) const { return run.Taken(step); }
  // For a window, which goes on once the run is over: takes the steps due by `now` and, the first
  // time the run is over, puts its verdict in the log and on `out` and returns the exit status.
  std::optional<int> Conclude(std::chrono::steady_clock::time_point now, std::FILE* out);
  // Prints the verdict on `out`, writes the report when asked for, and returns the exit status.
  int Finish(std::chrono::steady_clock::time_point now, Verdict::Ending ending,
             const std::optional<std::filesystem::path>& report, std::FILE* out);

 private:
  void ChangeFaults(const FaultOptions& faults) override;
  void SetClock(const ClockSetting& clock) override;
  ImageOutcome LoadFirmware(std::span<const std::uint8_t> content, TimePoint now) override;
  ImageOutcome LoadJournal(std::span<const std::uint8_t> content, TimePoint now) override;
  ImageOutcome Erase(TimePoint now) override;
  void DropLine(std::chrono::milliseconds span) override;
  void EndRun() override;
  std::vector<std::vector<std::uint8_t>> Journals() override;

  const Scenario& scenario;
  LineServer& server;
  LogSink& log;
  ScenarioRun run;
  std::atomic<std::int64_t> dropAsked{0};  // ms; 0: none
  std::atomic<bool> endAsked{false};
  bool concluded = false;
};

}  // namespace kpx::scenario
