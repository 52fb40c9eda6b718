/*
 * Turns the operator's --rtc text into a ClockSetting, and runs a device clock from it.
 * ParseClockStart sends the @, + and - forms to ParseSeconds and every other text to ParseUtcTime;
 * both report a failure through `why`, and the setting is then left untouched. DeviceClock fixes
 * its start second when it is constructed, from the setting and, for PcClock and AheadOfPc, from
 * one reading of the calendar source. Now then adds the seconds the steady source has run since,
 * unless the clock is frozen. FormatClockTime writes such seconds back in the same form, for
 * Description's log line.
 */
#include "protocol/device_clock.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "protocol/whole_number.h"

namespace kpx {
namespace {

using Days = std::chrono::days;
using Seconds = std::chrono::seconds;

// The form doubles as the length check: a UTC time must have exactly its 20 characters.
constexpr std::string_view kTimeForm = "YYYY-MM-DDTHH:MM:SSZ";

// `text` in single quotes, as the messages name a value given.
std::string Quoted(std::string_view text) { return std::string(1, '\'').append(text).append(1, '\''); }

// The digits of `text` at [at, at + width), each a decimal digit.
std::optional<unsigned> Field(std::string_view text, std::size_t at, std::size_t width) {
  return WholeNumber<unsigned>(text.substr(at, width));
}

// The separators are checked by position first, so each field read below stands between known
// punctuation. Example: 1970-01-02T00:00:01Z is one day of 86400 seconds plus 1, that is 86401.
std::optional<std::int64_t> ParseUtcTime(std::string_view text, std::string& why) {
  const std::string quoted = Quoted(text);
  if (text.size() != kTimeForm.size() || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    why = quoted + " is neither a time in UTC as " + std::string(kTimeForm) + " nor @SECONDS, +SECONDS or -SECONDS";
    return std::nullopt;
  }
  const auto year = Field(text, 0, 4);
  const auto month = Field(text, 5, 2);
  const auto day = Field(text, 8, 2);
  const auto hour = Field(text, 11, 2);
  const auto minute = Field(text, 14, 2);
  const auto second = Field(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) {
    why = quoted + ": " + std::string(kTimeForm) + " takes digits only";
    return std::nullopt;
  }
  // The month and day go in unchecked; date.ok() below rejects a 13th month or a 30 February, leap
  // years included.
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
    why = quoted + " names no such date and time";
    return std::nullopt;
  }
  // Checked after validity, so an impossible date before 1970 is reported as no such date rather
  // than as too early.
  if (*year < 1970) {
    why = quoted + " is before 1970-01-01T00:00:00Z";
    return std::nullopt;
  }
  // sys_days counts days from 1970-01-01, so the sum is a count of seconds since then.
  const auto since1970 = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(*hour) +
                         std::chrono::minutes(*minute) + Seconds(*second);
  return std::chrono::duration_cast<Seconds>(since1970).count();
}

// Reads the digits after the first character, which the caller has already checked. The same bound
// holds for all three signs, so -SECONDS reaches back as far as @SECONDS reaches forward.
std::optional<std::int64_t> ParseSeconds(std::string_view text, std::string& why) {
  const auto seconds = WholeNumber<std::uint64_t>(text.substr(1));
  if (!seconds || *seconds > static_cast<std::uint64_t>(kLatestClockSeconds)) {
    why = Quoted(text) + ": SECONDS is a whole number from 0 to " + std::to_string(kLatestClockSeconds);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*seconds);
}

}  // namespace

// Example: -3600 gives AheadOfPc with -3600, a clock an hour behind the PC's; @0 gives At with 0,
// the start of 1970. The frozen flag is never touched here.
bool ParseClockStart(std::string_view text, ClockSetting& setting, std::string& why) {
  if (!text.empty() && (text[0] == '@' || text[0] == '+' || text[0] == '-')) {
    const auto seconds = ParseSeconds(text, why);
    if (!seconds) return false;
    setting.start = text[0] == '@' ? ClockSetting::Start::At : ClockSetting::Start::AheadOfPc;
    setting.seconds = text[0] == '-' ? -*seconds : *seconds;
    return true;
  }
  const auto seconds = ParseUtcTime(text, why);
  if (!seconds) return false;
  setting.start = ClockSetting::Start::At;
  setting.seconds = *seconds;
  return true;
}

// floor rather than truncation keeps a negative count right: -1 gives day -1, that is 1969-12-31,
// and 86399 seconds into it, 23:59:59.
std::string FormatClockTime(std::int64_t secondsSince1970) {
  const Seconds since1970(secondsSince1970);
  const auto day = std::chrono::floor<Days>(since1970);
  const std::chrono::year_month_day date{std::chrono::sys_days(day)};
  const std::chrono::hh_mm_ss time(since1970 - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

TimeSources SystemTimeSources() {
  return {[] { return static_cast<std::int64_t>(std::time(nullptr)); }, [] { return std::chrono::steady_clock::now(); }};
}

// Both sources are read only once, here, so a later change to the PC's clock never moves the
// start.
DeviceClock::DeviceClock(const ClockSetting& clockSetting, TimeSources timeSources)
    : setting(clockSetting), sources(std::move(timeSources)), started(sources.steadyNow()) {
  switch (setting.start) {
    case ClockSetting::Start::PcClock: startSeconds = sources.calendarSeconds(); break;
    case ClockSetting::Start::At: startSeconds = setting.seconds; break;
    case ClockSetting::Start::AheadOfPc: startSeconds = sources.calendarSeconds() + setting.seconds; break;
  }
}

// Example: started with +60 while the PC read 1000, Now gives 1060; five steady seconds later it
// gives 1065, whatever the PC's clock did meanwhile.
std::int64_t DeviceClock::Now() const {
  if (setting.IsPcClock()) return sources.calendarSeconds();
  if (setting.frozen) return startSeconds;
  return startSeconds + std::chrono::duration_cast<Seconds>(sources.steadyNow() - started).count();
}

std::string DeviceClock::Description() const {
  if (setting.IsPcClock()) return {};
  std::string origin;
  // PcClock reaches this switch only when frozen, since IsPcClock returned early otherwise; the
  // start then came from the PC's clock.
  switch (setting.start) {
    case ClockSetting::Start::PcClock: origin = " (часы ПК при запуске)"; break;
    case ClockSetting::Start::At: break;
    case ClockSetting::Start::AheadOfPc:
      // The sign is written apart from the magnitude, so -30 shows as a minus and 30.
      origin = " (часы ПК " + std::string(setting.seconds < 0 ? "- " : "+ ") +
               std::to_string(setting.seconds < 0 ? -setting.seconds : setting.seconds) + " с)";
      break;
  }
  return "Часы устройства: " + FormatClockTime(startSeconds) + origin + (setting.frozen ? ", стоят" : ", идут");
}

}  // namespace kpx
