/*
 * Runs one scenario against the device: it counts requests, finished journals and checksum faults
 * in atomics, takes each step once when its event comes, and judges the expectations from those
 * counts. OnRequest on the feeding thread matches request events and also takes due time steps;
 * Tick does the same for time steps on the owner's thread. Take lets only one caller through for
 * each step, runs the step's action on Effects through Do, then looks again at time steps that
 * wait on it. Start must come before any request; Update, Decided and Judge settle the
 * expectations on the owner's thread.
 */
#include "scenario/scenario_run.h"

#include <algorithm>

#include "memory/geometry.h"
#include "protocol/frame.h"

namespace kpx::scenario {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// A Seconds event has no case of its own: it leaves the switch and is told as its delay, counted
// from the step it waits on or from the line's opening.
std::string EventText(const Scenario& scenario, const Event& event) {
  switch (event.kind) {
    case Event::Kind::Request: return std::string(FindCommand(event.code)->name) + " №" + std::to_string(event.nth);
    case Event::Kind::Offset:
      // The area letter is taken from "FJU" by the enum's numeric value.
      return std::string("область ") + "FJU"[static_cast<int>(event.area)] + " на смещении " +
             std::to_string(event.offset);
    case Event::Kind::Journal: return "журнал №" + std::to_string(event.nth) + " завершён";
    case Event::Kind::Ping: return "KPX_CMD_PING D=" + FormatHexBytes(event.ping, 2);
    case Event::Kind::Seconds: break;
  }
  return "через " + std::to_string(event.delay.count()) + " мс после " +
         (event.after ? "шага «" + scenario.steps[*event.after].name + "»" : std::string("открытия линии"));
}

std::string ActionText(const Action& action) {
  switch (action.kind) {
    case Action::Kind::Fault:
      // Without a count the fault holds from this request on; a count of 1 means only this one;
      // for example 3 reads "на 3 запросов с этого".
      if (!action.count) return "помеха " + action.faultText + " с этого запроса";
      if (*action.count == 1) return "помеха " + action.faultText + " на этот запрос";
      return "помеха " + action.faultText + " на " + std::to_string(*action.count) + " запросов с этого";
    case Action::Kind::StopAnswering: return "устройство перестаёт отвечать";
    case Action::Kind::DropLine: return "линия пропадает на " + std::to_string(action.span.count()) + " мс";
    case Action::Kind::Clock: return "часы устройства: " + action.clockText + (action.clock.frozen ? ", стоят" : "");
    case Action::Kind::LoadFirmware: return "загрузка прошивки " + action.file.string();
    case Action::Kind::LoadJournal: return "загрузка журнала " + action.file.string();
    case Action::Kind::Erase: return "стирание области J";
    case Action::Kind::Faults: return action.faultText.empty() ? "помехи сняты" : "помехи: " + action.faultText;
    case Action::Kind::End: break;
  }
  return "конец прогона";
}

// Time points go through plain tick counts so that they can be kept in std::atomic fields; At
// turns a stored count back into a time point.
std::int64_t Ticks(TimePoint when) { return when.time_since_epoch().count(); }
TimePoint At(std::int64_t ticks) { return TimePoint(TimePoint::duration(ticks)); }

// Both the block and the repeat form count as reads or writes for offset events and for following
// the F read.
bool IsRead(std::uint8_t code) { return code == KPX_CMD_RDBLOCK || code == KPX_CMD_RDREPEAT; }
bool IsWrite(std::uint8_t code) { return code == KPX_CMD_WRBLOCK || code == KPX_CMD_WRREPEAT; }

const char* StateText(Verdict::State state) {
  switch (state) {
    case Verdict::State::Met: return "met";
    case Verdict::State::Broken: return "broken";
    case Verdict::State::Undecided: break;
  }
  return "undecided";
}

}  // namespace

// The slot is moved on before it is written, so newest always names the last line; held stops
// growing at kKept. The line is passed on to the next sink only after the lock is let go.
void RecentLines::Post(LogLevel level, std::string text) noexcept {
  {
    std::scoped_lock guard(lock);
    newest = (newest + 1) % kKept;
    lines[newest].assign(text);
    held = std::min(held + 1, kKept);
  }
  next.Post(level, std::move(text));
}

std::string RecentLines::Lines() const {
  std::scoped_lock guard(lock);
  std::string all;
  // Walks from the oldest line to the newest. With newest 3 and held 20, i=20 gives slot
  // (3+21-20)%20=4 and i=1 gives slot 3.
  for (std::size_t i = held; i > 0; --i) all += lines[(newest + kKept + 1 - i) % kKept] + "\n";
  return all;
}

// A broken line decides at once; only when none is broken does an undecided one make the status
// depend on how the run ended.
int Verdict::ExitStatus() const {
  bool undecided = false;
  for (const Line& line : lines) {
    if (line.state == State::Broken) return 1;
    undecided = undecided || line.state == State::Undecided;
  }
  if (!undecided) return 0;
  return ending == Ending::TimeLimit ? kExitTimeLimit : 1;
}

std::string Verdict::Text() const {
  std::string text;
  std::size_t counts[3] = {};
  for (const Line& line : lines) {
    // Counts by the enum's value (Met 0, Broken 1, Undecided 2), which is the order of the summary
    // below.
    ++counts[static_cast<int>(line.state)];
    text += "verdict: " + std::string(StateText(line.state)) + ": " + line.name +
            (line.seen.empty() ? "" : " (seen: " + line.seen + ")") + "\n";
  }
  text += "verdict: " + std::to_string(counts[0]) + " met, " + std::to_string(counts[1]) + " broken, " +
          std::to_string(counts[2]) + " undecided" +
          (ending == Ending::TimeLimit ? ", at the time limit"
           : ending == Ending::Stopped ? ", the run ended early"
                                       : "") +
          "\n";
  return text;
}

// Each Fault or StopAnswering step gets its FaultPlan here, so that OnRequest never builds one;
// plans has one entry per step, null elsewhere. Steps are split into time steps and steps that
// wait for requests or journals.
ScenarioRun::ScenarioRun(const Scenario& planned, Effects& world, LogSink& logSink, const RecentLines* lines)
    : scenario(planned),
      effects(world),
      log(logSink),
      recent(lines),
      limit(planned.timeLimit),
      steps(std::make_unique<StepState[]>(planned.steps.size())),
      judged(planned.expectations.size()) {
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    const bool faults = step.action.kind == Action::Kind::Fault || step.action.kind == Action::Kind::StopAnswering;
    plans.push_back(faults ? std::make_unique<FaultPlan>(step.action.faults.rules, step.action.faults.seed) : nullptr);
    if (step.event.kind == Event::Kind::Seconds) {
      timeSteps.push_back(i);
    } else {
      watched.push_back({i, step.event});
    }
  }
}

void ScenarioRun::Start(TimePoint when) {
  started = when;
  lastRequest.store(Ticks(when), kRelaxed);
}

TimePoint ScenarioRun::LastRequest() const { return At(lastRequest.load(kRelaxed)); }

FaultPlan* ScenarioRun::OnRequest(const ObservedRequest& request) noexcept {
  // fetch_add returns the count before this request, so nth is 1 for the first request with this
  // code; the 256 slots cover every byte value.
  const std::uint32_t nth = requests[request.code].fetch_add(1, kRelaxed) + 1;
  lastRequest.store(Ticks(request.when), kRelaxed);
  // A start command begins the F read again from nothing.
  if (request.code == KPX_CMD_FSTART) firmwareRead.store(0, kRelaxed);
  if (IsRead(request.code) && request.area == AreaId::F) {
    const std::uint32_t read = firmwareRead.load(kRelaxed);
    // The read only grows while each read starts at or before the end read so far. Example: 0,
    // then 0+256 gives 256; a read at 512 is left out; then 256+256 gives 512. A read inside what
    // was covered leaves it as it was.
    if (request.offset <= read) firmwareRead.store(std::max(read, request.offset + request.length), kRelaxed);
  }
  if (request.code == KPX_CMD_WRBLOCK && request.area == AreaId::U &&
      request.offset % KPX_UBLOCK_SIZE + request.length >= KPX_UBLOCK_SIZE) {
    uBlocksWritten.fetch_add(1, kRelaxed);
  }
  // Time steps are looked at first, so requests also take the steps whose time came between ticks.
  TakeDue(request.when);
  for (const Watched& watch : watched) {
    const std::size_t i = watch.step;
    if (steps[i].taken.load(kRelaxed)) continue;
    const Event& event = watch.event;
    bool happened = false;
    switch (event.kind) {
      // nth grows by one for each request, so a request event matches just once.
      case Event::Kind::Request: happened = request.code == event.code && nth == event.nth; break;
      case Event::Kind::Offset:
        // The event's byte must lie inside the request's range, from offset up to offset plus
        // length, not counting the end.
        happened = (IsRead(request.code) || IsWrite(request.code)) && request.area == event.area &&
                   request.offset <= event.offset && event.offset < request.offset + request.length;
        break;
      case Event::Kind::Ping:
        // A ping with fewer than two data bytes never matches.
        happened = request.code == KPX_CMD_PING && request.dataLength >= 2 && request.data[0] == event.ping[0] &&
                   request.data[1] == event.ping[1];
        break;
      case Event::Kind::Journal:
      case Event::Kind::Seconds: break;
    }
    if (happened) Take(i, request.when);
  }
  // Read after the steps this request took, so a fault step set off by this request already
  // applies to it.
  return activePlan.load(kRelaxed);
}

void ScenarioRun::OnJournalFinished(TimePoint when) noexcept {
  // Counted from 1: the journal step whose number equals this count is taken.
  const std::uint32_t nth = journalsFinished.fetch_add(1, kRelaxed) + 1;
  for (const Watched& watch : watched) {
    if (watch.event.kind == Event::Kind::Journal && watch.event.nth == nth) Take(watch.step, when);
  }
}

void ScenarioRun::OnBadChecksum(TimePoint) noexcept { checksumFaults.fetch_add(1, kRelaxed); }

void ScenarioRun::Tick(TimePoint now) { TakeDue(now); }

// A time step counts from the line's opening, or from when the step named in after was taken;
// while that step is not taken, the waiting one is skipped.
void ScenarioRun::TakeDue(TimePoint now) {
  for (const std::size_t i : timeSteps) {
    if (steps[i].taken.load(kRelaxed)) continue;
    const Event& event = scenario.steps[i].event;
    TimePoint from = started;
    if (event.after) {
      const StepState& before = steps[*event.after];
      if (!before.taken.load(std::memory_order_acquire)) continue;
      from = At(before.takenAt.load(kRelaxed));
    }
    // Taken at the time it was due, not at now, so a chain counts from due times: 500 ms after a
    // step taken at 1000 is taken at 1500 even when the tick comes at 1700.
    if (now >= from + event.delay) Take(i, from + event.delay);
  }
}

void ScenarioRun::Take(std::size_t index, TimePoint when) {
  StepState& state = steps[index];
  // A time step may come due on the device's thread and the owner's at once: one takes it.
  if (state.taken.exchange(true, std::memory_order_acq_rel)) return;
  // Stored before Do, so the TakeDue below finds the time that steps waiting on this one count
  // from.
  state.takenAt.store(Ticks(when), kRelaxed);
  Do(index, when);
  // The steps that wait for this one may be due already, a zero delay on.
  TakeDue(when);
}

// Each step is logged before its action is carried out.
void ScenarioRun::Do(std::size_t index, TimePoint when) {
  const Step& step = scenario.steps[index];
  const Action& action = step.action;
  PostLog(log, LOG_FAULT, "Сценарий: %s (%s): %s", step.name.c_str(), EventText(scenario, step.event).c_str(),
          ActionText(action).c_str());
  switch (action.kind) {
    case Action::Kind::Fault:
    // The step's own plan takes the place of the one in force; OnRequest returns it from then on.
    case Action::Kind::StopAnswering: activePlan.store(plans[index].get(), kRelaxed); break;
    case Action::Kind::DropLine: effects.DropLine(action.span); break;
    case Action::Kind::Clock: effects.SetClock(action.clock); break;
    // An image change that comes back refused is logged and marked for Judge.
    case Action::Kind::LoadFirmware: Refused(index, effects.LoadFirmware(action.content, when), "F"); break;
    case Action::Kind::LoadJournal: Refused(index, effects.LoadJournal(action.content, when), "J"); break;
    case Action::Kind::Erase: Refused(index, effects.Erase(when), "J"); break;
    case Action::Kind::Faults: effects.ChangeFaults(action.faults); break;
    case Action::Kind::End: effects.EndRun(); break;
  }
}

void ScenarioRun::Refused(std::size_t index, const ImageOutcome& outcome, const std::string& area) {
  // Done and FirmwareTooLarge are let through here; any other status marks the step refused.
  if (outcome.status == ImageStatus::Done || outcome.status == ImageStatus::FirmwareTooLarge) return;
  steps[index].refused.store(true, kRelaxed);
  const std::string why = outcome.status == ImageStatus::TransferUnderWay ? "контроллер ведёт обмен с областью " + area
                                                                          : OutcomeText(outcome);
  PostLog(log, LOG_FAULT, "Сценарий: %s: изменение отклонено: %s", scenario.steps[index].name.c_str(), why.c_str());
}

// What the controller did, in words, for the expectation's verdict line.
std::string ScenarioRun::Seen(const Expectation& expectation) const {
  switch (expectation.kind) {
    case Expectation::Kind::Journals:
    case Expectation::Kind::JournalFiles: return std::to_string(journalsFinished.load(kRelaxed)) + " journals finished";
    case Expectation::Kind::FirmwareReadWhole:
      return "read from the start to byte " + std::to_string(firmwareRead.load(kRelaxed)) + " of " +
             std::to_string(KPX_AREA_F_SIZE);
    case Expectation::Kind::UBlocksWritten: return std::to_string(uBlocksWritten.load(kRelaxed)) + " U blocks written";
    case Expectation::Kind::RequestsAtLeast:
    case Expectation::Kind::RequestsExactly:
    case Expectation::Kind::RequestsAtMost:
      return std::to_string(requests[expectation.code].load(kRelaxed)) + " " + FindCommand(expectation.code)->name;
    case Expectation::Kind::NoChecksumFaults: break;
  }
  return std::to_string(checksumFaults.load(kRelaxed)) + " checksum faults";
}

void ScenarioRun::Update(bool ending) {
  for (std::size_t i = 0; i < judged.size(); ++i) {
    Judged& result = judged[i];
    if (result.state != Verdict::State::Undecided) continue;
    const Expectation& expectation = scenario.expectations[i];
    // The count each kind is judged on: journal kinds use the finished journals, request kinds the
    // slot of their command.
    const std::uint32_t count =
        expectation.kind == Expectation::Kind::Journals || expectation.kind == Expectation::Kind::JournalFiles
            ? journalsFinished.load(kRelaxed)
        : expectation.kind == Expectation::Kind::UBlocksWritten   ? uBlocksWritten.load(kRelaxed)
        : expectation.kind == Expectation::Kind::NoChecksumFaults ? checksumFaults.load(kRelaxed)
                                                                  : requests[expectation.code].load(kRelaxed);
    Verdict::State state = Verdict::State::Undecided;
    std::string seen = Seen(expectation);
    switch (expectation.kind) {
      case Expectation::Kind::Journals:
        // A count of 0 is met only at the end, because a journal may still come; going over breaks
        // at once. A line once met or broken is not looked at again (see the skip above).
        if (count == expectation.count && (expectation.count > 0 || ending)) state = Verdict::State::Met;
        if (count > expectation.count) state = Verdict::State::Broken;
        break;
      case Expectation::Kind::JournalFiles: {
        // Files are compared only once enough journals have finished.
        if (count < expectation.count) break;
        const auto held = effects.Journals();
        state = Verdict::State::Met;
        if (held.size() < expectation.journals.size()) {
          state = Verdict::State::Broken;
          seen = "the device holds " + std::to_string(held.size()) + " journals";
          break;
        }
        for (std::size_t k = 0; k < expectation.journals.size(); ++k) {
          const auto& want = expectation.journals[k];
          // Journals are held newest first, so the first file is compared with the n-th newest
          // journal and the last file with the newest.
          const auto& got = held[expectation.journals.size() - 1 - k];
          // Both ranges are given, so a journal that is shorter or longer than its file differs
          // too; the byte is counted from the file's start.
          const auto differ = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
          if (differ.first != want.end() || differ.second != got.end()) {
            state = Verdict::State::Broken;
            seen = "journal " + std::to_string(k + 1) + " of " + std::to_string(expectation.journals.size()) +
                   " differs from its file at byte " + std::to_string(differ.first - want.begin());
            break;
          }
        }
        break;
      }
      case Expectation::Kind::FirmwareReadWhole:
        if (firmwareRead.load(kRelaxed) >= KPX_AREA_F_SIZE) state = Verdict::State::Met;
        break;
      case Expectation::Kind::UBlocksWritten:
      case Expectation::Kind::RequestsAtLeast:
        if (count >= expectation.count) state = Verdict::State::Met;
        break;
      case Expectation::Kind::RequestsExactly:
        if (count > expectation.count) state = Verdict::State::Broken;
        // At the end the exact count decides either way.
        if (ending) state = count == expectation.count ? Verdict::State::Met : Verdict::State::Broken;
        break;
      case Expectation::Kind::RequestsAtMost:
        if (count > expectation.count) state = Verdict::State::Broken;
        // Not going over is known only at the end.
        if (ending && count <= expectation.count) state = Verdict::State::Met;
        break;
      case Expectation::Kind::NoChecksumFaults:
        if (count > 0) state = Verdict::State::Broken;
        if (ending && count == 0) state = Verdict::State::Met;
        break;
    }
    if (state == Verdict::State::Undecided) continue;
    result.state = state;
    result.seen = std::move(seen);
    // The log lines are taken when the line breaks, to show what came just before.
    if (state == Verdict::State::Broken && recent != nullptr) result.around = recent->Lines();
  }
}

bool ScenarioRun::Decided() {
  // Only expectations marked as goals have a say in whether the run may end.
  Update(false);
  bool goals = false;
  for (std::size_t i = 0; i < judged.size(); ++i) {
    if (!scenario.expectations[i].IsGoal()) continue;
    goals = true;
    if (judged[i].state == Verdict::State::Undecided) return false;
  }
  // Without a goal only the time limit, an end step or the operator ends the run.
  return goals;
}

Verdict ScenarioRun::Judge(TimePoint now, Verdict::Ending ending) {
  // At the time limit, or when every goal is decided, the bounds are settled on what was seen; a
  // run stopped before leaves open what it did not see.
  Update(ending != Verdict::Ending::Stopped);
  Verdict verdict;
  verdict.ending = ending;
  verdict.lasted = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  for (std::size_t i = 0; i < judged.size(); ++i) {
    const Judged& result = judged[i];
    // An undecided line shows what was seen at the end.
    verdict.lines.push_back({scenario.expectations[i].name, result.state,
                             result.state == Verdict::State::Undecided ? Seen(scenario.expectations[i]) : result.seen,
                             result.around});
  }
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    if (!steps[i].refused.load(kRelaxed)) continue;
    // A step whose change was refused adds a broken line of its own after the expectations.
    verdict.lines.push_back({"step " + scenario.steps[i].name + " taken",
                             Verdict::State::Broken,
                             "its change was refused: the controller's transfer of the area was under way",
                             {}});
  }
  return verdict;
}

}  // namespace kpx::scenario
