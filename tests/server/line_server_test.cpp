/*
 * Tests the line server over a pseudo-terminal pair: the test writes request frames through the
 * pty and reads back the replies, while the engine opens the pty's path through a PosixPortBackend
 * subclass that counts real closes. Log output goes to a RecordingSink, and Take drains it, so
 * each check either takes everything logged so far or gathers it across polls. The tests cover
 * frame chunking, a lost line, a held port, racing closes, held and paced replies, counters, and
 * dropping the line. Each TEST_F gets a fresh fixture, so the close count and the log start from
 * nothing.
 */
#include "server/line_server.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <thread>

#include "serial/port_backend_posix.h"
#include "support/pty_pair.h"
#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::Counts;
using test::Eventually;
using test::FaultRules;
using test::LogLine;
using test::MakeFrame;
using test::Moved;
using test::PtyPair;
using test::RecordingSink;
using test::TempDir;

// The reply carries the bitwise complement of the ping's two bytes: 0x12 ^ 0xFF = 0xED and 0x34 ^
// 0xFF = 0xCB. The test at the end checks the same rule with 0x56 and 0x78.
const Bytes kPingReply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
const Bytes kRead = MakeFrame(KPX_CMD_RDBLOCK);

// Lines drained in earlier polls are kept in `seen`, so a line taken by a previous poll still
// counts. The text must match exactly.
bool Logged(RecordingSink& log, std::vector<LogLine>& seen, const std::string& text,
            std::chrono::milliseconds guard = std::chrono::seconds(5)) {
  return Eventually(
      [&] {
        for (LogLine& line : log.Take()) seen.push_back(std::move(line));
        return std::any_of(seen.begin(), seen.end(), [&](const LogLine& line) { return line.second == text; });
      },
      guard);
}

std::size_t CountFaults(const std::vector<LogLine>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
    // rfind with position 0 only looks at the start of the string, so this is a starts-with test
    // on fault lines.
    return line.first == LOG_FAULT && line.second.rfind(prefix, 0) == 0;
  }));
}

// Counts the closes of an open device, whoever makes them.
class CountingBackend : public serial::PosixPortBackend {
 public:
  explicit CountingBackend(std::atomic<int>& closeCount) : closes(closeCount) {}
  // Only a close of an open device is counted, so a second close of the same device leaves the
  // count alone. This lets the tests expect exactly one close.
  void Close() override {
    if (IsOpen()) ++closes;
    PosixPortBackend::Close();
  }

 private:
  std::atomic<int>& closes;
};

class LineServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  RecordingSink log;
  std::atomic<int> portClosings{0};
  // Members are initialised in declaration order, so dir, log and portClosings exist before the
  // engine, which takes references to them.
  LineServer engine{dir.path, log, std::make_unique<CountingBackend>(portClosings)};
};

TEST_F(LineServerTest, AnswersOverTheLineWhateverTheChunking) {
  PtyPair pty;
  engine.OpenNamedPort(pty.path);
  ASSERT_TRUE(engine.IsOpen());
  // PortControlOn reports that an open was attempted and not yet closed, while IsOpen reports
  // whether the device is actually open.
  ASSERT_TRUE(engine.PortControlOn());
  const Bytes ping = MakeFrame(KPX_CMD_PING, {0x12, 0x34});

  pty.Write(ping);
  EXPECT_EQ(pty.Read(kPingReply.size()), kPingReply) << "whole";

  // However the line splits it: the device's tests feed it every chunking.
  pty.Write(Bytes(ping.begin(), ping.begin() + 3));
  pty.Write(Bytes(ping.begin() + 3, ping.end()));
  EXPECT_EQ(pty.Read(kPingReply.size()), kPingReply) << "split";

  Bytes joined = MakeFrame(KPX_CMD_GETVERSION);
  joined.insert(joined.end(), ping.begin(), ping.end());
  pty.Write(joined);
  Bytes expected = MakeFrame(KPX_REPLY_DATA, {0xFF, 0xFF, 0xFF, 0x06});
  expected.insert(expected.end(), kPingReply.begin(), kPingReply.end());
  // The GETVERSION reply comes first, in request order, and the ping's reply follows it.
  EXPECT_EQ(pty.Read(expected.size()), expected) << "two frames in one chunk get both replies";
}

TEST_F(LineServerTest, LostLineClosesThePortAndIsLoggedOnce) {
  PtyPair pty;
  engine.OpenNamedPort(pty.path);
  pty.CloseMaster();
  ASSERT_TRUE(Eventually([&] { return !engine.PortControlOn(); }));
  EXPECT_FALSE(engine.IsOpen());
  // The pause gives time for a second report or close to show up before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto lines = log.Take();
  EXPECT_EQ(CountFaults(lines, "WaitCommEvent() error: \""), 1u);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(portClosings, 1);
}

TEST_F(LineServerTest, HeldPortIsLoggedAndTheNextChoiceStillOpens) {
  PtyPair pty;
  const int holder = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // An exclusive non-blocking flock on a separate descriptor holds the port, so the engine's own
  // open fails with EBUSY.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  engine.OpenNamedPort(pty.path);
  EXPECT_FALSE(engine.IsOpen());
  EXPECT_TRUE(engine.PortControlOn()) << "an attempt counts as open until closed";
  EXPECT_EQ(
      log.Take(),
      (std::vector<LogLine>{{LOG_FAULT, "Невозможно открыть последовательный порт '" + pty.path +
                                            "'.\nВероятно, порт занят другим приложеним.\nDevice or resource busy"}}));
  ::close(holder);

  // The failed attempt is never closed, yet a second OpenNamedPort still succeeds.
  engine.OpenNamedPort(pty.path);
  ASSERT_TRUE(engine.IsOpen());
  pty.Write(MakeFrame(KPX_CMD_PING, {0x12, 0x34}));
  EXPECT_EQ(pty.Read(kPingReply.size()), kPingReply);
}

// The reader closing the port for a lost line while the owner closes it too: one close, no
// thread waits for ever, whichever comes first.
TEST_F(LineServerTest, ReaderAndOwnerClosingTogetherCloseOnce) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    PtyPair pty;
    portClosings = 0;
    engine.OpenNamedPort(pty.path);
    ASSERT_TRUE(engine.IsOpen());
    std::thread unplug([&] {
      // Even rounds delay the unplug and odd rounds delay the close, by 50 µs per round, up to
      // 1.95 ms. This varies which close comes first.
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
      pty.CloseMaster();
    });
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    engine.ClosePort();
    unplug.join();
    EXPECT_FALSE(engine.PortControlOn());
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_EQ(portClosings, 1);
  }
  log.Take();
}

TEST_F(LineServerTest, PortClosedByItsReaderOpensAgain) {
  {
    PtyPair lost;
    engine.OpenNamedPort(lost.path);
    lost.CloseMaster();
    ASSERT_TRUE(Eventually([&] { return !engine.PortControlOn(); }));
  }
  PtyPair pty;
  engine.OpenNamedPort(pty.path);
  ASSERT_TRUE(engine.IsOpen());
  pty.Write(MakeFrame(KPX_CMD_PING, {0x12, 0x34}));
  EXPECT_EQ(pty.Read(kPingReply.size()), kPingReply);
}

// A held reply keeps the line, and the replies behind it wait their turn, as behind a busy device;
// the requests that come meanwhile are read and executed at once all the same.
TEST_F(LineServerTest, HeldReplyKeepsTheLineButNotTheRequestsBehindIt) {
  std::string error;
  engine.SimulateLine({{*ParseFaultRule("delay=2000,codes=13", error)}, 1}, false);
  PtyPair pty;
  engine.OpenNamedPort(pty.path);
  const auto start = std::chrono::steady_clock::now();
  pty.Write(MakeFrame(KPX_CMD_GETVERSION));
  pty.Write(MakeFrame(KPX_CMD_PING, {0x12, 0x34}));
  std::vector<LogLine> lines;
  // The ping's log line shows that it was executed while the version reply was still being held.
  ASSERT_TRUE(Eventually([&] {
    for (auto& line : log.Take()) lines.push_back(std::move(line));
    return std::any_of(lines.begin(), lines.end(), [](const LogLine& l) { return l.second == "KPX_CMD_PING"; });
  }));
  const Bytes early = pty.Read(1, std::chrono::milliseconds(0));
  // The zero-wait read proves something only if it happened within the 2000 ms hold. On a slow
  // machine the hold may already have ended, so the check is skipped then.
  const bool held = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000);
  if (held) {
    EXPECT_EQ(early, Bytes{}) << "the ping was executed while the reply before it was held";
  }
  Bytes expected = MakeFrame(KPX_REPLY_DATA, {0xFF, 0xFF, 0xFF, 0x06});
  expected.insert(expected.end(), kPingReply.begin(), kPingReply.end());
  Bytes heard = early;
  // Whatever the early read took is subtracted, so the two parts together make exactly the two
  // expected replies.
  const Bytes rest = pty.Read(expected.size() - early.size());
  heard.insert(heard.end(), rest.begin(), rest.end());
  EXPECT_EQ(heard, expected) << "the ping's reply waits behind the held one";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

// On a pseudo-terminal a paced reply takes what the line would take for it, a byte every 86.8 us
// at 115,200 baud, and every request sent while the replies go out is executed.
TEST_F(LineServerTest, PacedRepliesTakeTheirWireTimeWithoutHoldingUpReading) {
  engine.SimulateLine({}, true);
  PtyPair pty;
  engine.OpenNamedPort(pty.path);
  pty.Write(MakeFrame(KPX_CMD_FSTART));
  // A reply frame with no payload is 6 bytes long.
  ASSERT_EQ(pty.Read(6), MakeFrame(KPX_REPLY_OK));
  log.Take();
  constexpr int kReads = 10;
  Bytes requests;
  for (int i = 0; i < kReads; ++i) requests.insert(requests.end(), kRead.begin(), kRead.end());
  const auto start = std::chrono::steady_clock::now();
  pty.Write(requests);
  std::size_t commands = 0;
  ASSERT_TRUE(Eventually([&] {
    const auto lines = log.Take();
    commands += static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const LogLine& line) { return line.first == LOG_COMMAND; }));
    return commands == kReads;
  }));
  EXPECT_EQ(pty.Read(70 * kReads).size(), 70u * kReads);
  // 700 reply bytes at 86.8 µs each give 60,760 µs. The integer arithmetic 70 * 10 * 868 / 10
  // gives the same value.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(70 * kReads * 868 / 10));
}

// Requests by command, replies by status and faults by kind, frames thrown away and bytes both
// ways, from the last reset on.
TEST_F(LineServerTest, CountsWhatTheLineCarriedUntilReset) {
  engine.ChangeFaults({FaultRules({"lose-reply,codes=13"}), 1});
  PtyPair pty;
  engine.OpenNamedPort(pty.path);
  const Bytes ping = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
  for (int i = 0; i < 3; ++i) {
    pty.Write(ping);
    ASSERT_EQ(pty.Read(kPingReply.size()), kPingReply);
  }
  Bytes badSum = ping;
  // Raising the last byte breaks the frame's check, so the frame is thrown away unanswered and
  // framesDropped becomes 1.
  ++badSum.back();
  pty.Write(badSum);
  pty.Write(MakeFrame(KPX_CMD_GETVERSION));
  // Frames are served in order: the last one counted, all are.
  ASSERT_TRUE(Eventually([&] { return engine.Counters().faults.at("lose-reply") == 1; }));
  LineCounters counted = engine.Counters();
  EXPECT_EQ(Moved(counted.requests), (Counts{{"KPX_CMD_PING", 3}, {"KPX_CMD_GETVERSION", 1}}));
  EXPECT_EQ(Moved(counted.replies), (Counts{{"KPX_REPLY_PING", 3}}));
  EXPECT_EQ(Moved(counted.faults), (Counts{{"lose-reply", 1}}));
  EXPECT_EQ(counted.framesDropped, 1u);
  // The trailing 6 is the size of the GETVERSION request. Its reply is lost to the fault rule, so
  // it adds nothing to bytesOut or to replies.
  EXPECT_EQ(counted.bytesIn, 3 * ping.size() + badSum.size() + 6);
  EXPECT_EQ(counted.bytesOut, 3 * kPingReply.size());
  EXPECT_EQ(counted.linesLost + counted.linesReopened, 0u);

  engine.ResetCounters();
  counted = engine.Counters();
  EXPECT_EQ(Moved(counted.requests), Counts{});
  EXPECT_EQ(Moved(counted.replies), Counts{});
  EXPECT_EQ(Moved(counted.faults), Counts{});
  EXPECT_EQ(counted.framesDropped + counted.bytesIn + counted.bytesOut, 0u);

  pty.Write(ping);
  ASSERT_EQ(pty.Read(kPingReply.size()), kPingReply);
  // The reply can reach the pty before the counters are updated, so this polls instead of reading
  // them at once.
  ASSERT_TRUE(Eventually([&] { return engine.Counters().bytesOut == kPingReply.size(); }));
  EXPECT_EQ(Moved(engine.Counters().requests), (Counts{{"KPX_CMD_PING", 1}}));
  EXPECT_EQ(engine.PeerAddress(), "") << "a pseudo-terminal has no peer address";
}

// A pseudo-terminal stays while its line is dropped, but what comes meanwhile is thrown away
// unanswered; once the line is back, requests are answered again.
TEST_F(LineServerTest, DroppedPseudoTerminalAnswersNothingUntilTheLineIsBack) {
  PtyPair pty;
  std::string why;
  // Dropping a line that was never opened fails and gives a reason.
  EXPECT_FALSE(engine.DropLine(std::chrono::seconds(1), why));
  EXPECT_EQ(why, "the line is not open");
  engine.OpenNamedPort(pty.path);

  // Long enough that the first ping cannot miss it.
  ASSERT_TRUE(engine.DropLine(std::chrono::seconds(3), why));
  pty.Write(MakeFrame(KPX_CMD_PING, {0x12, 0x34}));
  std::vector<LogLine> seen;
  ASSERT_TRUE(Logged(log, seen, "Линия снова подключена", std::chrono::seconds(60)));
  EXPECT_TRUE(engine.IsOpen());
  pty.Write(MakeFrame(KPX_CMD_PING, {0x56, 0x78}));
  // The reply matches the complement of the second ping's bytes (0x56 → 0xA9, 0x78 → 0x87). This
  // shows the first ping was thrown away and not merely delayed.
  EXPECT_EQ(pty.Read(kPingReply.size()), MakeFrame(KPX_REPLY_PING, {0xA9, 0x87, 0, 0}))
      << "the ping sent while the line was away is never answered";
  const LineCounters counted = engine.Counters();
  EXPECT_EQ(Moved(counted.requests), (Counts{{"KPX_CMD_PING", 1}}));
  EXPECT_EQ(counted.linesLost, 1u);
  EXPECT_EQ(counted.linesReopened, 1u);
  // The drop keeps the same pseudo-terminal open, so no close is counted even though linesLost and
  // linesReopened are each 1.
  EXPECT_EQ(portClosings, 0) << "a new pseudo-terminal would be a new device";

  // Ending the program during a drop does not wait for it.
  ASSERT_TRUE(engine.DropLine(std::chrono::minutes(10), why));
  engine.ClosePort();
  EXPECT_FALSE(engine.IsOpen());
}

}  // namespace
}  // namespace kpx
