#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "memory/image_commands.h"
#include "operator/exit_status.h"
#include "protocol/log_sink.h"
#include "protocol/request_observer.h"
#include "scenario/scenario.h"

namespace kpx::scenario {

using TimePoint = std::chrono::steady_clock::time_point;

// What a scenario's steps do to the device and its line; the line's owner carries them out.
//
// Threading: called on the thread that feeds the device, with its receive lock held, or on the
// thread that ticks the run; nothing may wait for the line. DropLine and EndRun are asked for
// there and done later on the owner's thread.
class Effects {
 public:
  virtual ~Effects() = default;
  virtual void ChangeFaults(const FaultOptions& faults) = 0;
  virtual void SetClock(const ClockSetting& clock) = 0;
  virtual ImageOutcome LoadFirmware(std::span<const std::uint8_t> content, TimePoint now) = 0;
  virtual ImageOutcome LoadJournal(std::span<const std::uint8_t> content, TimePoint now) = 0;
  virtual ImageOutcome Erase(TimePoint now) = 0;
  virtual void DropLine(std::chrono::milliseconds span) = 0;
  virtual void EndRun() = 0;
  // Every journal the device holds, newest first, as journal files hold them. Off the device's
  // thread.
  virtual std::vector<std::vector<std::uint8_t>> Journals() = 0;
};

// The last log lines, passed on to the next sink: what a broken expectation's report shows.
//
// Threading: Post on any thread; the lock is held only to copy a line in or the lines out.
class RecentLines final : public LogSink {
 public:
  explicit RecentLines(LogSink& passedOn) : next(passedOn) {}
  void Post(LogLevel level, std::string text) noexcept override;
  std::string Lines() const;

 private:
  static constexpr std::size_t kKept = 20;
  LogSink& next;
  mutable std::mutex lock;
  // A ring whose strings keep their room: a line is copied in without taking memory once each
  // slot has held one as long.
  std::array<std::string, kKept> lines;
  std::size_t newest = 0;
  std::size_t held = 0;
};

struct Verdict {
  enum class State { Met, Broken, Undecided };
  enum class Ending { Decided, TimeLimit, Stopped };
  struct Line {
    std::string name;
    State state = State::Undecided;
    std::string seen;    // what the controller did, as far as it tells
    std::string around;  // broken: the log lines when it broke
  };
  std::vector<Line> lines;
  Ending ending = Ending::Stopped;
  std::chrono::milliseconds lasted{};

  // 0 all met; 1 one broken, or undecided when the run was ended before its time limit;
  // kExitTimeLimit undecided at the time limit (the program's exit statuses).
  int ExitStatus() const;
  // One line per expectation and a last one that sums up, each ending in a newline.
  std::string Text() const;
};

inline constexpr int kExitTimeLimit = op::kExitTimeLimit;

// One run of a scenario: sees the device's requests, takes the steps whose event came and judges
// the expectations.
//
// Threading: the RequestObserver calls come on the device's feeding thread, Tick and Judge on the
// run's owner's; they share only atomics. A request is matched against the steps without a lock
// and without taking memory: the steps' faults are built when the run is, counts sit in fixed
// slots.
class ScenarioRun final : public RequestObserver {
 public:
  ScenarioRun(const Scenario& scenario, Effects& effects, LogSink& log, const RecentLines* recent = nullptr);

  // The line opened at `when`: the steps' seconds and the time limit count from it. Before the
  // run observes any request.
  void Start(TimePoint when);

  FaultPlan* OnRequest(const ObservedRequest& request) noexcept override;
  void OnJournalFinished(TimePoint when) noexcept override;
  void OnBadChecksum(TimePoint when) noexcept override;

  // Takes the time steps whose time has come by `now`.
  void Tick(TimePoint now);
  bool TimeUp(TimePoint now) const { return limit && now >= started + *limit; }
  // Whether every goal is met or broken: the run may end.
  bool Decided();
  // When the last request came; the line's opening before the first.
  TimePoint LastRequest() const;
  Verdict Judge(TimePoint now, Verdict::Ending ending);
  bool Taken(std::size_t step) const { return steps[step].taken.load(std::memory_order_relaxed); }

 private:
  struct StepState {
    std::atomic<bool> taken{false};
    std::atomic<bool> refused{false};
    std::atomic<std::int64_t> takenAt{0};  // steady clock ticks
  };
  struct Judged {
    Verdict::State state = Verdict::State::Undecided;
    std::string seen;
    std::string around;
  };

  void TakeDue(TimePoint now);
  void Take(std::size_t index, TimePoint when);
  void Do(std::size_t index, TimePoint when);
  void Refused(std::size_t index, const ImageOutcome& outcome, const std::string& what);
  // Decides what can be decided now; with `ending`, the bounds too.
  void Update(bool ending);
  std::string Seen(const Expectation& expectation) const;

  const Scenario& scenario;
  Effects& effects;
  LogSink& log;
  const RecentLines* recent;
  std::optional<std::chrono::milliseconds> limit;
  TimePoint started;
  std::unique_ptr<StepState[]> steps;
  std::vector<std::unique_ptr<FaultPlan>> plans;  // by step; null for a step that puts none
  // The events that requests meet, side by side so that matching a request walks one block.
  struct Watched {
    std::size_t step;
    Event event;
  };
  std::vector<Watched> watched;
  std::vector<std::size_t> timeSteps;
  std::atomic<FaultPlan*> activePlan{nullptr};
  std::atomic<std::int64_t> lastRequest{0};  // steady clock ticks
  std::array<std::atomic<std::uint32_t>, 256> requests{};
  std::atomic<std::uint32_t> journalsFinished{0};
  std::atomic<std::uint32_t> uBlocksWritten{0};
  std::atomic<std::uint32_t> checksumFaults{0};
  std::atomic<std::uint32_t> firmwareRead{0};  // F read without a gap from its start, since its start command
  std::vector<Judged> judged;                  // by expectation; the owner's thread only
};

}  // namespace kpx::scenario
