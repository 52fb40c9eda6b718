/*
 * Drives a scenario run against the served device. Prepare loads its images and clock, Begin
 * starts the run and hooks it to the device's requests, and the owner then polls Tick and Ending
 * until Finish prints and reports the verdict. Asks to drop the line or end the run may come from
 * the reader thread, so they are only stored in atomics and carried out in Tick and Ending.
 */
#include "cli/scenario_driver.h"

#include "operator/exit_status.h"
#include "scenario/junit_report.h"

namespace kpx::cli {

using op::kExitCommandFailed;

namespace {

// How long the line stays quiet after the last request before a decided run ends: the controller
// gets its last replies, and what it does next is seen.
constexpr auto kSettle = std::chrono::seconds(1);

}  // namespace

ScenarioDriver::ScenarioDriver(const scenario::Scenario& planned, LineServer& lineServer, LogSink& logSink,
                               const scenario::RecentLines& recent)
    : scenario(planned), server(lineServer), log(logSink), run(planned, *this, logSink, &recent) {}

// Unhooks the run so the device never calls back into a destroyed driver.
ScenarioDriver::~ScenarioDriver() { server.ServedDevice().ObserveRequests(nullptr); }

bool ScenarioDriver::Prepare(const ClockSetting& clock, std::string& error) {
  Device& device = server.ServedDevice();
  std::vector<ImageOutcome> outcomes;
  if (scenario.erase) outcomes.push_back(device.EraseMemory());
  if (scenario.firmware) outcomes.push_back(device.LoadFirmware(*scenario.firmware));
  for (const auto& journal : scenario.journals) outcomes.push_back(device.LoadJournal(journal));
  for (const ImageOutcome& outcome : outcomes) {
    // A firmware too large is not fatal here. Every image is tried first, and the first other
    // failure stops preparation.
    if (outcome.status != ImageStatus::Done && outcome.status != ImageStatus::FirmwareTooLarge) {
      error = scenario.file.string() + ": " + OutcomeText(outcome);
      return false;
    }
  }
  // The scenario's own clock wins over the command-line one.
  server.SetDeviceClock(scenario.clock.value_or(clock));
  return true;
}

void ScenarioDriver::Begin(std::chrono::steady_clock::time_point now) {
  run.Start(now);
  server.ServedDevice().ObserveRequests(&run);
}

void ScenarioDriver::Tick(std::chrono::steady_clock::time_point now) {
  run.Tick(now);
  // exchange(0) takes the ask and clears it in one step, so each drop is carried out once.
  if (const std::int64_t span = dropAsked.exchange(0); span > 0) {
    std::string why;
    if (!server.DropLine(std::chrono::milliseconds(span), why)) {
      PostLog(log, LOG_FAULT, "Сценарий: линию не убрать: %s", why.c_str());
    }
  }
}

std::optional<scenario::Verdict::Ending> ScenarioDriver::Ending(std::chrono::steady_clock::time_point now) {
  // A decided run still waits until kSettle (1 s) has passed since the last request, while EndRun
  // ends it at once.
  if (endAsked.load() || (run.Decided() && now - run.LastRequest() >= kSettle)) {
    return scenario::Verdict::Ending::Decided;
  }
  if (run.TimeUp(now)) return scenario::Verdict::Ending::TimeLimit;
  return std::nullopt;
}

int ScenarioDriver::Finish(std::chrono::steady_clock::time_point now, scenario::Verdict::Ending ending,
                           const std::optional<std::filesystem::path>& report, std::FILE* out) {
  // Unhooked before judging, so no request reaches the run while the verdict is built.
  server.ServedDevice().ObserveRequests(nullptr);
  const scenario::Verdict verdict = run.Judge(now, ending);
  std::fputs(verdict.Text().c_str(), out);
  std::fflush(out);
  if (report) {
    std::string error;
    if (!scenario::WriteJUnitReport(*report, verdict, scenario.file.filename().string(), error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      // A report that cannot be written makes the exit status a failure, whatever the verdict.
      return kExitCommandFailed;
    }
  }
  return verdict.ExitStatus();
}

void ScenarioDriver::ChangeFaults(const FaultOptions& faults) { server.ChangeFaults(faults); }

void ScenarioDriver::SetClock(const ClockSetting& clock) { server.SetDeviceClock(clock); }

ImageOutcome ScenarioDriver::LoadFirmware(std::span<const std::uint8_t> content, scenario::TimePoint now) {
  return server.ServedDevice().LoadFirmware(content, now);
}

ImageOutcome ScenarioDriver::LoadJournal(std::span<const std::uint8_t> content, scenario::TimePoint now) {
  return server.ServedDevice().LoadJournal(content, now);
}

ImageOutcome ScenarioDriver::Erase(scenario::TimePoint now) { return server.ServedDevice().EraseMemory(now); }

void ScenarioDriver::DropLine(std::chrono::milliseconds span) {
  // The reader thread may not take the line away itself: the owner does at its next tick.
  std::int64_t asked = dropAsked.load();
  // Keeps the largest span asked since the last tick. With 200 ms pending, a 500 ms ask replaces
  // it and a 100 ms ask leaves it.
  while (asked < span.count() && !dropAsked.compare_exchange_weak(asked, span.count())) {
  }
}

void ScenarioDriver::EndRun() { endAsked.store(true); }

std::vector<std::vector<std::uint8_t>> ScenarioDriver::Journals() { return server.ServedDevice().JournalFiles(); }

}  // namespace kpx::cli
