#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kpx {

// The device's clock as the operator set it (--rtc, --rtc-frozen). By default it is the PC's.
struct ClockSetting {
  enum class Start { PcClock, At, AheadOfPc };
  Start start = Start::PcClock;
  // At: seconds since 1970-01-01T00:00:00Z; AheadOfPc: seconds ahead of the PC's clock (behind
  // when negative).
  std::int64_t seconds = 0;
  bool frozen = false;

  bool IsPcClock() const { return start == Start::PcClock && !frozen; }
};

// The latest time --rtc takes: 9999-12-31T23:59:59Z, the last one its date form can write.
inline constexpr std::int64_t kLatestClockSeconds = 253'402'300'799;

// Reads a TIME of --rtc into `setting`: "YYYY-MM-DDTHH:MM:SSZ" (UTC), "@SECONDS" since 1970,
// "+SECONDS" or "-SECONDS" from the PC's clock. False, with `why`, for anything else.
bool ParseClockStart(std::string_view text, ClockSetting& setting, std::string& why);
// "YYYY-MM-DDTHH:MM:SSZ"; a time before 1970 too (a clock set behind the PC's may reach one).
std::string FormatClockTime(std::int64_t secondsSince1970);

// Where a clock gets its time from: the PC's calendar clock, and a clock that only ever runs on
// (the PC's clock may be set back or forth while the device runs; the device's clock must not
// jump with it).
struct TimeSources {
  std::function<std::int64_t()> calendarSeconds;
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
};
TimeSources SystemTimeSources();

// The device's clock, started when it is made.
class DeviceClock {
 public:
  explicit DeviceClock(const ClockSetting& setting, TimeSources sources = SystemTimeSources());

  // Seconds since 1970-01-01T00:00:00Z: the PC's clock, or the start time and the seconds run
  // since, or the start time still.
  std::int64_t Now() const;
  // The log line that tells the operator which clock the device has; empty for the PC's.
  std::string Description() const;

 private:
  ClockSetting setting;
  TimeSources sources;
  std::int64_t startSeconds = 0;
  std::chrono::steady_clock::time_point started;
};

}  // namespace kpx
