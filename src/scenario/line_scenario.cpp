/*
 * Ties a scenario run to a line server: the run's effects act on the served device, and the
 * owner's thread drives the run through its time and ends it with a verdict. Prepare sets the
 * device up before the line opens. Begin starts the run and makes it the device's request
 * observer. Tick is then called repeatedly until Ending reports an end. Finish, or Conclude for a
 * window that keeps going, stops the observing, judges the run and prints the verdict. A line drop
 * asked for from the reader thread is held in an atomic until the owner's next Tick carries it
 * out.
 */
#include "scenario/line_scenario.h"

#include "operator/exit_status.h"
#include "scenario/junit_report.h"

namespace kpx::scenario {

using op::kExitCommandFailed;

namespace {

// How long the line stays quiet after the last request before a decided run ends: the controller
// gets its last replies, and what it does next is seen.
constexpr auto kSettle = std::chrono::seconds(1);

}  // namespace

LineScenario::LineScenario(const Scenario& planned, LineServer& lineServer, LogSink& logSink, const RecentLines* recent)
    : scenario(planned), server(lineServer), log(logSink), run(planned, *this, logSink, recent) {}

// The device holds a pointer to `run`, a member that dies with this object, so it must stop
// observing first.
LineScenario::~LineScenario() { server.ServedDevice().StopObserving(&run); }

// All images are loaded before any outcome is checked, so a failed erase does not stop the later
// loads from being tried.
bool LineScenario::Prepare(const std::optional<ClockSetting>& clock, std::string& error) {
  Device& device = server.ServedDevice();
  std::vector<ImageOutcome> outcomes;
  if (scenario.erase) outcomes.push_back(device.EraseMemory());
  if (scenario.firmware) outcomes.push_back(device.LoadFirmware(*scenario.firmware));
  for (const auto& journal : scenario.journals) outcomes.push_back(device.LoadJournal(journal));
  for (const ImageOutcome& outcome : outcomes) {
    // A FirmwareTooLarge outcome does not stop the preparation; any other outcome that is not Done
    // does, and its text is put in `error`.
    if (outcome.status != ImageStatus::Done && outcome.status != ImageStatus::FirmwareTooLarge) {
      error = scenario.file.string() + ": " + OutcomeText(outcome);
      return false;
    }
  }
  // The scenario's own clock takes precedence over the caller's; with neither, the device clock is
  // not touched.
  if (const auto chosen = scenario.clock ? scenario.clock : clock) server.SetDeviceClock(*chosen);
  return true;
}

// The run is started before it becomes the observer, so the first request it sees already has a
// start time.
void LineScenario::Begin(std::chrono::steady_clock::time_point now) {
  run.Start(now);
  server.ServedDevice().ObserveRequests(&run);
}

void LineScenario::Tick(std::chrono::steady_clock::time_point now) {
  run.Tick(now);
  // exchange(0) takes the request and clears it together, so each asked drop is carried out once
  // even if the reader asks again in the meantime.
  if (const std::int64_t span = dropAsked.exchange(0); span > 0) {
    std::string why;
    if (!server.DropLine(std::chrono::milliseconds(span), why)) {
      PostLog(log, LOG_FAULT, "Сценарий: линию не убрать: %s", why.c_str());
    }
  }
}

std::optional<Verdict::Ending> LineScenario::Ending(std::chrono::steady_clock::time_point now) {
  // An EndRun effect ends the run at once. Otherwise a decided run waits for kSettle of quiet: if
  // it is decided at 10.0 s and the last request comes at 10.3 s, the first Ending call at or
  // after 11.3 s ends it.
  if (endAsked.load() || (run.Decided() && now - run.LastRequest() >= kSettle)) {
    return Verdict::Ending::Decided;
  }
  if (run.TimeUp(now)) return Verdict::Ending::TimeLimit;
  return std::nullopt;
}

int LineScenario::Finish(std::chrono::steady_clock::time_point now, Verdict::Ending ending,
                         const std::optional<std::filesystem::path>& report, std::FILE* out) {
  // Observing stops before judging, so no request that arrives later can change the verdict being
  // printed.
  server.ServedDevice().StopObserving(&run);
  const Verdict verdict = run.Judge(now, ending);
  std::fputs(verdict.Text().c_str(), out);
  std::fflush(out);
  if (report) {
    std::string error;
    if (!WriteJUnitReport(*report, verdict, scenario.file.filename().string(), error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      // A report that cannot be written overrides the verdict's own exit status.
      return kExitCommandFailed;
    }
  }
  return verdict.ExitStatus();
}

std::optional<int> LineScenario::Conclude(std::chrono::steady_clock::time_point now, std::FILE* out) {
  // The flag makes the verdict print and log only once; every later call returns nothing.
  if (concluded) return std::nullopt;
  Tick(now);
  const std::optional<Verdict::Ending> ending = Ending(now);
  if (!ending) return std::nullopt;
  concluded = true;
  server.ServedDevice().StopObserving(&run);
  const Verdict verdict = run.Judge(now, *ending);
  const std::string text = verdict.Text();
  std::fputs(text.c_str(), out);
  std::fflush(out);
  // Splits the verdict text at each newline and posts each line to the log; only lines that end in
  // a newline are posted.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // A line counts as met if it starts with "verdict: met: " or contains " 0 broken, 0
    // undecided"; it is logged as OK, and every other line as a fault.
    const bool met = line.rfind("verdict: met: ", 0) == 0 || (line.find(" 0 broken, 0 undecided") != std::string::npos);
    PostLog(log, met ? LOG_OK : LOG_FAULT, "Сценарий: %s", line.c_str());
  }
  return verdict.ExitStatus();
}

void LineScenario::ChangeFaults(const FaultOptions& faults) { server.ChangeFaults(faults); }

void LineScenario::SetClock(const ClockSetting& clock) { server.SetDeviceClock(clock); }

ImageOutcome LineScenario::LoadFirmware(std::span<const std::uint8_t> content, TimePoint now) {
  return server.ServedDevice().LoadFirmware(content, now);
}

ImageOutcome LineScenario::LoadJournal(std::span<const std::uint8_t> content, TimePoint now) {
  return server.ServedDevice().LoadJournal(content, now);
}

ImageOutcome LineScenario::Erase(TimePoint now) { return server.ServedDevice().EraseMemory(now); }

void LineScenario::DropLine(std::chrono::milliseconds span) {
  // The reader thread may not take the line away itself: the owner does at its next tick.
  std::int64_t asked = dropAsked.load();
  // Keeps the longest drop asked for since the last Tick. For example, asks for 200 ms and then
  // 500 ms leave 500, while a later ask for 100 ms leaves it at 500.
  while (asked < span.count() && !dropAsked.compare_exchange_weak(asked, span.count())) {
  }
}

void LineScenario::EndRun() { endAsked.store(true); }

std::vector<std::vector<std::uint8_t>> LineScenario::Journals() { return server.ServedDevice().JournalFiles(); }

}  // namespace kpx::scenario
