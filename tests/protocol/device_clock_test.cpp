/*
 * Tests the emulated device clock. ParseClockStart turns an --rtc text into a ClockSetting,
 * DeviceClock combines that setting with a calendar source and a steady time source, and a
 * RecordingDevice answers the clock read command with the low 32 bits of DeviceClock::Now. FakePc
 * supplies both sources, so a test can let time pass and also move the calendar on its own. This
 * separates a clock that follows the PC's calendar from one that counts run time from its start.
 */
#include "protocol/device_clock.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::MakeFrame;

constexpr std::int64_t kPcAtStart = 1'700'000'000;  // 2023-11-14T22:13:20Z

// A PC whose clock the test moves: time passing moves both clocks, the operator setting the
// calendar moves only that one.
struct FakePc {
  std::int64_t calendar = kPcAtStart;
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};

  // Both lambdas read the fields through this at each call, so later Pass calls and calendar
  // changes reach the clock. The FakePc must therefore stay alive while they are called.
  TimeSources Sources() {
    return {[this] { return calendar; }, [this] { return steady; }};
  }
  void Pass(std::chrono::seconds time) {
    calendar += time.count();
    steady += time;
  }
};

// The 32-bit seconds count goes out low byte first, as the four data bytes of a data reply.
Bytes RtcReply(std::uint32_t seconds) {
  return MakeFrame(KPX_REPLY_DATA, {static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(seconds >> 8),
                                    static_cast<std::uint8_t>(seconds >> 16), static_cast<std::uint8_t>(seconds >> 24)});
}

struct ClockCase {
  const char* rtc;  // --rtc's value; null: not given
  bool frozen;
  std::uint32_t atStart;  // what the clock command answers at start-up
  std::uint32_t later;    // ... 90 seconds on, the PC's clock set an hour forward meanwhile
  const char* description;
};

// The clock command's reply at start-up and later, and the log line that names the clock.
TEST(DeviceClock, AnswersTheClockAskedForInItsLow32Bits) {
  constexpr std::uint32_t pc = kPcAtStart;
  // With no --rtc the clock follows the PC's calendar, so the later reply adds the 90 seconds and
  // the hour: pc + 3690. Offset and fixed starts count run time only, so +100 gives pc + 100, then
  // pc + 190. Values past 32 bits wrap: 0xFFFFFFFF + 90 = 2^32 + 89, answered as 89, and
  // 0x7FFFFFFF + 90 = 0x80000059. pc - 1700000001 is -1, answered as 0xFFFFFFFF. A frozen clock
  // gives the same answer both times.
  const ClockCase cases[] = {
      {nullptr, false, pc, pc + 3690, ""},
      {nullptr, true, pc, pc, "Часы устройства: 2023-11-14T22:13:20Z (часы ПК при запуске), стоят"},
      {"2038-01-19T03:14:07Z", false, 0x7FFF'FFFF, 0x8000'0059, "Часы устройства: 2038-01-19T03:14:07Z, идут"},
      {"@0", false, 0, 90, "Часы устройства: 1970-01-01T00:00:00Z, идут"},
      {"@0", true, 0, 0, "Часы устройства: 1970-01-01T00:00:00Z, стоят"},
      {"@4294967295", false, 0xFFFF'FFFF, 89, "Часы устройства: 2106-02-07T06:28:15Z, идут"},
      {"@4294967296", false, 0, 90, "Часы устройства: 2106-02-07T06:28:16Z, идут"},
      {"@4294967295", true, 0xFFFF'FFFF, 0xFFFF'FFFF, "Часы устройства: 2106-02-07T06:28:15Z, стоят"},
      {"+100", false, pc + 100, pc + 190, "Часы устройства: 2023-11-14T22:15:00Z (часы ПК + 100 с), идут"},
      {"-100", false, pc - 100, pc - 10, "Часы устройства: 2023-11-14T22:11:40Z (часы ПК - 100 с), идут"},
      {"+100", true, pc + 100, pc + 100, "Часы устройства: 2023-11-14T22:15:00Z (часы ПК + 100 с), стоят"},
      {"-1700000001", false, 0xFFFF'FFFF, 89,
       "Часы устройства: 1969-12-31T23:59:59Z (часы ПК - 1700000001 с), идут"},
  };
  test::TempDir dir;
  test::RecordingSink log;
  test::RecordingDevice device(dir.path, log);
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(std::string(c.rtc ? c.rtc : "PC") + (c.frozen ? " frozen" : ""));
    ClockSetting setting;
    setting.frozen = c.frozen;
    std::string why;
    if (c.rtc) {
      ASSERT_TRUE(ParseClockStart(c.rtc, setting, why)) << why;
    }
    FakePc fakePc;
    // A fresh FakePc for each case, so every clock starts from the same calendar and steady
    // readings.
    auto clock = std::make_shared<DeviceClock>(setting, fakePc.Sources());
    EXPECT_EQ(clock->Description(), c.description);
    // The device reads the time through this lambda, which holds a share of the clock so it
    // outlives the loop's local pointer.
    device.SetClock([clock] { return clock->Now(); });
    device.Receive(MakeFrame(KPX_CMD_RD_RTC));
    EXPECT_EQ(device.TakeSent(), std::vector<Bytes>{RtcReply(c.atStart)});
    fakePc.Pass(std::chrono::seconds(90));
    // This stands for the operator setting the PC an hour ahead; only a clock that follows the
    // calendar picks it up.
    fakePc.calendar += 3600;
    device.Receive(MakeFrame(KPX_CMD_RD_RTC));
    EXPECT_EQ(device.TakeSent(), std::vector<Bytes>{RtcReply(c.later)});
  }
}

// Only whole seconds that have run count: the clock never runs ahead of the time passed.
TEST(DeviceClock, CountsWholeSecondsRun) {
  ClockSetting setting;
  std::string why;
  ASSERT_TRUE(ParseClockStart("@1000", setting, why));
  FakePc fakePc;
  const DeviceClock clock(setting, fakePc.Sources());
  // 999 ms is not a whole second, so Now stays at the start value; the next 1 ms completes the
  // second.
  fakePc.steady += std::chrono::milliseconds(999);
  EXPECT_EQ(clock.Now(), 1000);
  fakePc.steady += std::chrono::milliseconds(1);
  EXPECT_EQ(clock.Now(), 1001);
}

TEST(ParseClockStart, ReadsEachFormAndSaysWhatIsWrong) {
  struct Case {
    const char* text;
    ClockSetting::Start start;
    std::int64_t seconds;
    const char* errorPart;  // empty when the text is valid
  };
  using Start = ClockSetting::Start;
  // Leap-day and field ranges are checked: a leap day in a century year not divisible by 400 is
  // refused, and so are hour 24, minute 60 and second 60. kLatestClockSeconds, 253402300799, is
  // the last second accepted in either the date form or the @ form, and one more is refused. + and
  // - take a single sign followed by digits only.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", Start::At, 0, ""},
      {"2000-02-29T12:34:56Z", Start::At, 951'827'696, ""},
      {"2106-02-07T06:28:16Z", Start::At, 4'294'967'296, ""},
      {"9999-12-31T23:59:59Z", Start::At, kLatestClockSeconds, ""},
      {"@0", Start::At, 0, ""},
      {"@253402300799", Start::At, kLatestClockSeconds, ""},
      {"+0", Start::AheadOfPc, 0, ""},
      {"-86400", Start::AheadOfPc, -86'400, ""},
      {"1969-12-31T23:59:59Z", Start::At, 0, "is before 1970-01-01T00:00:00Z"},
      {"2100-02-29T00:00:00Z", Start::At, 0, "names no such date and time"},
      {"2038-01-19T24:00:00Z", Start::At, 0, "names no such date and time"},
      {"2038-01-19T03:60:00Z", Start::At, 0, "names no such date and time"},
      {"2038-01-19T03:14:60Z", Start::At, 0, "names no such date and time"},
      {"2038-00-19T03:14:00Z", Start::At, 0, "names no such date and time"},
      {"2038-01-19T03:14:00", Start::At, 0, "is neither a time in UTC as YYYY-MM-DDTHH:MM:SSZ"},
      {"2038-01-19 03:14:00Z", Start::At, 0, "is neither a time"},
      {"2038-1-19T03:14:00Z", Start::At, 0, "is neither a time"},
      {"2038-01-19T03:14:00+00:00", Start::At, 0, "is neither a time"},
      {"2038-01-1xT03:14:00Z", Start::At, 0, "takes digits only"},
      {"2038-+1-19T03:14:00Z", Start::At, 0, "takes digits only"},
      {"tomorrow", Start::At, 0, "is neither a time"},
      {"@", Start::At, 0, "SECONDS is a whole number from 0 to 253402300799"},
      {"@-1", Start::At, 0, "SECONDS is a whole number"},
      {"@253402300800", Start::At, 0, "SECONDS is a whole number"},
      {"@1e3", Start::At, 0, "SECONDS is a whole number"},
      {"+", Start::At, 0, "SECONDS is a whole number"},
      {"+-5", Start::At, 0, "SECONDS is a whole number"},
      {"-+5", Start::At, 0, "SECONDS is a whole number"},
      {"+ 5", Start::At, 0, "SECONDS is a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClockSetting setting;
    std::string why;
    const bool parsed = ParseClockStart(c.text, setting, why);
    // A failing case must name the fault and also quote the whole input text.
    if (*c.errorPart != '\0') {
      EXPECT_FALSE(parsed);
      EXPECT_NE(why.find(c.errorPart), std::string::npos) << why;
      EXPECT_NE(why.find(std::string("'") + c.text + "'"), std::string::npos) << why;
      continue;
    }
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(setting.start, c.start);
    EXPECT_EQ(setting.seconds, c.seconds);
  }
}

}  // namespace
}  // namespace kpx
