/*
 * Tests the fault simulation on the emulated serial line. Rules are parsed from text by
 * ParseFaultRule or FaultRules and handed to SimulateFaults with a seed. They decide which
 * requests are hit, and whether the request or its reply is lost, refused, changed, cut, preceded
 * by noise or delayed. Each test feeds frames into a RecordingDevice and checks what it sent, the
 * log lines held by the RecordingSink, the F area's read cursor and the line counters. The fixture
 * fills the F area with a known pattern, so every block reply shows where the cursor stood.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::Counts;
using test::LogLine;
using test::MakeFrame;
using test::Moved;
using test::PatternBytes;
using test::RecordingDevice;
using test::RecordingSink;
using test::FaultRules;
using test::TempDir;

const Bytes kRead = MakeFrame(KPX_CMD_RDBLOCK);
const Bytes kPing = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
const Bytes kPingReply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
const LogLine kReadLine{LOG_COMMAND, "KPX_CMD_RDBLOCK L=0"};

// An engine whose F area holds a pattern, so that every block read tells where the cursor was.
class EngineFaultsTest : public ::testing::Test {
 protected:
  template <typename Action>
  decltype(auto) Memory(Action&& action) {
    return engine.WithMemory(std::forward<Action>(action));
  }
  // Loads the pattern and starts the F area with FSTART before setting the rules, so the start
  // command itself is never hit. The start-up reply and log lines are then dropped, so each test
  // sees only its own traffic.
  void Start(std::vector<FaultRule> rules, std::uint64_t seed = 7) {
    Memory([&](MemoryStore& store) { std::memcpy(store.AreaF().data, image.data(), image.size()); });
    engine.Receive(MakeFrame(KPX_CMD_FSTART));
    engine.SimulateFaults({std::move(rules), seed});
    engine.TakeSent();
    log.Take();
  }
  std::uint32_t ReadCursor() {
    return Memory([](MemoryStore& store) { return store.AreaF().header->readPos; });
  }
  Bytes BlockReply(std::uint32_t at) const {
    // The data reply a read at offset at should give: the 64 pattern bytes from there.
    return MakeFrame(KPX_REPLY_DATA, Bytes(image.begin() + at, image.begin() + at + 64));
  }
  const Bytes image = PatternBytes(KPX_AREA_F_SIZE, 5);
  TempDir dir;
  RecordingSink log;
  RecordingDevice engine{dir.path, log};
};

struct KindCase {
  const char* kind;
  // Whether a hit request is still carried out. lose-request and error-reply stop it, so the
  // cursor does not move.
  bool executed;  // when hit
};

class EveryKindAndWhen : public EngineFaultsTest,
                         public ::testing::WithParamInterface<std::tuple<KindCase, const char*>> {};

// Four reads in a row; the rule hits those that its WHEN picks, and each hit does what its kind
// says to the log, to what is sent and to the memory.
TEST_P(EveryKindAndWhen, HitsThePickedRequestsAndDoesWhatItsKindSays) {
  const auto& [kind, when] = GetParam();
  Start(FaultRules({(std::string(kind.kind) + when).c_str()}));
  // Which of the four requests each WHEN hits. every=2 hits the second and fourth (1 and 3),
  // first=2 hits the first two, and p=100 and no WHEN hit all four.
  const std::map<std::string, std::set<int>> picked{
      {"", {0, 1, 2, 3}}, {",every=2", {1, 3}}, {",first=2", {0, 1}}, {",p=100", {0, 1, 2, 3}}};
  for (int request = 0; request < 4; ++request) {
    SCOPED_TRACE(request);
    const std::uint32_t cursor = ReadCursor();
    const Bytes reply = BlockReply(cursor);
    // The reply's data bytes start at offset 5 of the frame.
    const LogLine outcome{LOG_OK, "OK+DATA L=64 D=" + FormatHexBytes(reply.data() + 5, 64)};
    engine.Receive(kRead);
    const auto sent = engine.TakeSent();
    auto lines = log.Take();
    if (picked.at(when).count(request) == 0) {
      EXPECT_EQ(sent, std::vector<Bytes>{reply});
      EXPECT_EQ(lines, (std::vector<LogLine>{kReadLine, outcome}));
      EXPECT_EQ(ReadCursor(), cursor + 64);
      continue;
    }
    EXPECT_EQ(ReadCursor(), kind.executed ? cursor + 64 : cursor);
    ASSERT_FALSE(lines.empty());
    // The fault line comes last, after the command line and, when the request was carried out, its
    // outcome line.
    const LogLine fault = lines.back();
    lines.pop_back();
    EXPECT_EQ(fault.first, LOG_FAULT);
    const std::vector<LogLine> before =
        kind.executed ? std::vector<LogLine>{kReadLine, outcome} : std::vector<LogLine>{kReadLine};
    EXPECT_EQ(lines, before);
    const std::string kindName = kind.kind;
    if (kindName == "lose-request" || kindName == "lose-reply") {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(fault.second, kindName == "lose-request" ? "Помеха: запрос потерян" : "Помеха: ответ потерян");
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& line = sent[0];
    if (kindName == "error-reply") {
      EXPECT_EQ(line, MakeFrame(KPX_REPLY_ERROR));
      EXPECT_EQ(fault.second, "Помеха: запрос не выполнен, ответ ERROR");
    } else if (kindName == "corrupt-reply") {
      ASSERT_EQ(line.size(), reply.size());
      std::vector<std::size_t> changed;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != reply[i]) changed.push_back(i);
      }
      ASSERT_EQ(changed.size(), 1u);
      // Only byte 3 or bytes from 5 on may change, and the single change must break the checksum.
      EXPECT_TRUE(changed[0] == 3 || changed[0] >= 5) << "never the sync or the length: " << changed[0];
      EXPECT_EQ(CutFrame(line.data(), static_cast<std::uint32_t>(line.size())).kind, FrameCut::BadChecksum);
      EXPECT_EQ(fault.second.rfind("Помеха: байт " + std::to_string(changed[0]) + " ответа 0x", 0), 0u) << fault.second;
    } else if (kindName == "cut-reply") {
      ASSERT_GE(line.size(), 1u);
      ASSERT_LT(line.size(), reply.size());
      EXPECT_TRUE(std::equal(line.begin(), line.end(), reply.begin()));
      // The full block reply is 70 bytes: the 64 data bytes plus 6 bytes of framing. The cut keeps
      // a prefix of at least one byte.
      EXPECT_EQ(fault.second, "Помеха: ответ оборван: отправлено " + std::to_string(line.size()) + " байт из 70");
    } else if (kindName == "noise") {
      ASSERT_GT(line.size(), reply.size());
      const std::size_t noise = line.size() - reply.size();
      EXPECT_LE(noise, 8u);
      EXPECT_TRUE(std::equal(reply.begin(), reply.end(), line.begin() + static_cast<long>(noise)));
      // The noise is at most 8 bytes before the frame and never holds the first sync byte, so it
      // cannot be taken for the start of a frame.
      EXPECT_EQ(std::count(line.begin(), line.begin() + static_cast<long>(noise), KPX_SYNC_1), 0);
      EXPECT_EQ(fault.second, "Помеха: " + std::to_string(noise) + " байт шума перед ответом");
    } else {
      // Only delay is left here: delay=40 sends the reply unchanged and reports the 40 ms.
      EXPECT_EQ(line, reply);
      EXPECT_EQ(fault.second, "Помеха: ответ задержан на 40 мс");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EveryKindAndWhen,
    ::testing::Combine(::testing::Values(KindCase{"lose-request", false}, KindCase{"lose-reply", true},
                                         KindCase{"corrupt-reply", true}, KindCase{"cut-reply", true},
                                         KindCase{"error-reply", false}, KindCase{"noise", true},
                                         KindCase{"delay=40", true}),
                       ::testing::Values("", ",every=2", ",first=2", ",p=100")),
    [](const auto& row) {
      std::string name = std::string(std::get<0>(row.param).kind) + std::get<1>(row.param);
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

// Faults on the request act first; those on the reply act in the order given, and the request
// gets one line that says all they did.
TEST_F(EngineFaultsTest, SeveralFaultsOnOneRequestActInOrderWithOneLine) {
  struct Case {
    std::vector<const char*> rules;
    std::vector<LogLevel> levels;
    const char* said;  // the fault line, up to its first detail
    std::size_t sentBytes;
  };
  // Request faults act before reply faults whatever their order, so error-reply followed by
  // lose-request loses the request and no ERROR is sent. A lost reply leaves 0 bytes. An ERROR
  // frame is 6 bytes, and its two delays add up to 12 ms. The ping's reply is 10 bytes, which
  // codes=4 leaves whole while codes=128 lets the change through.
  const Case cases[] = {
      {{"lose-reply", "corrupt-reply", "delay=5"}, {LOG_COMMAND, LOG_OK, LOG_FAULT}, "Помеха: ответ потерян", 0},
      {{"error-reply", "lose-request"}, {LOG_COMMAND, LOG_FAULT}, "Помеха: запрос потерян", 0},
      {{"error-reply", "delay=5", "delay=7"},
       {LOG_COMMAND, LOG_FAULT},
       "Помеха: запрос не выполнен, ответ ERROR; ответ задержан на 12 мс",
       6},
      {{"cut-reply,codes=4", "corrupt-reply,codes=128"}, {LOG_COMMAND, LOG_OK, LOG_FAULT}, "Помеха: байт ", 10},
  };
  Start({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    // Each case replaces the earlier rules, with seed 3.
    engine.SimulateFaults({FaultRules(c.rules), 3});
    engine.Receive(kPing);
    std::size_t bytes = 0;
    for (const Bytes& block : engine.TakeSent()) bytes += block.size();
    EXPECT_EQ(bytes, c.sentBytes);
    const auto lines = log.Take();
    std::vector<LogLevel> levels;
    for (const LogLine& line : lines) levels.push_back(line.first);
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(lines.back().second.rfind(c.said, 0), 0u) << lines.back().second;
  }

  // Noise, then a cut, then a change: the change falls on what the cut left of the frame.
  engine.SimulateFaults({FaultRules({"noise", "cut-reply", "corrupt-reply"}), 11});
  engine.Receive(kPing);
  const auto sent = engine.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> parts;
  std::string said = log.Take().back().second.substr(std::string("Помеха: ").size());
  // Splits the text after the prefix into its parts joined by '; ', one part for each fault that
  // acted.
  for (std::size_t at = 0; at <= said.size();) {
    const std::size_t end = std::min(said.find("; ", at), said.size());
    parts.push_back(said.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_GE(parts.size(), 2u) << said;
  EXPECT_NE(parts[0].find("байт шума перед ответом"), std::string::npos) << said;
  EXPECT_EQ(parts[1].rfind("ответ оборван: отправлено ", 0), 0u) << said;
  // A third part means the change acted. The sent size is then the noise plus the bytes the cut
  // kept, and the changed byte lies within what was kept.
  if (parts.size() == 3) {
    const auto noise = static_cast<std::size_t>(std::stoul(parts[0]));
    const std::string sentWord = "отправлено ";
    const auto kept = static_cast<std::size_t>(std::stoul(parts[1].substr(parts[1].find(sentWord) + sentWord.size())));
    EXPECT_EQ(sent[0].size(), noise + kept);
    EXPECT_LT(std::stoul(parts[2].substr(std::string("байт ").size())), kept) << said;
  }
}

// A fault counts where it changed what the controller gets, as its part of the fault line says;
// a reply counts by the status that the device sent, unless a fault lost it.
TEST_F(EngineFaultsTest, FaultsCountByKindWhereTheyActedAndRepliesWhereTheyWentOut) {
  struct Case {
    std::vector<const char*> rules;
    Bytes request;
    Counts requests;
    Counts faults;
    Counts replies;
  };
  const Counts ping{{"KPX_CMD_PING", 1}};
  // A fault counts only where it changed what went out. After lose-reply, the corrupt and delay
  // rules count nothing, and lose-request stops error-reply. COLDSTART gets no reply, so reply
  // rules count nothing. A rule whose codes skip the request counts nothing, and the reply is then
  // counted by its status.
  const Case cases[] = {
      {{"lose-reply", "corrupt-reply", "delay=5"}, kPing, ping, {{"lose-reply", 1}}, {}},
      {{"error-reply", "lose-request"}, kPing, ping, {{"lose-request", 1}}, {}},
      {{"error-reply", "delay=5", "delay=7"}, kPing, ping, {{"error-reply", 1}, {"delay", 1}}, {{"KPX_REPLY_ERROR", 1}}},
      {{"error-reply", "lose-reply"}, MakeFrame(KPX_CMD_COLDSTART), {{"KPX_CMD_COLDSTART", 1}}, {}, {}},
      {{"corrupt-reply"}, kPing, ping, {{"corrupt-reply", 1}}, {{"KPX_REPLY_PING", 1}}},
      {{"noise", "cut-reply,codes=4"}, kRead, {{"KPX_CMD_RDBLOCK", 1}}, {{"noise", 1}, {"cut-reply", 1}},
       {{"KPX_REPLY_DATA", 1}}},
      {{"lose-request,codes=4"}, kPing, ping, {}, {{"KPX_REPLY_PING", 1}}},
  };
  Start({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules.front());
    engine.SimulateFaults({FaultRules(c.rules), 3});
    // Reset after setting the rules, so only this request's counts are read.
    engine.Counters().Reset();
    engine.Receive(c.request);
    const LineCounters counted = engine.Counters().Read();
    EXPECT_EQ(Moved(counted.requests), c.requests);
    EXPECT_EQ(Moved(counted.faults), c.faults);
    EXPECT_EQ(Moved(counted.replies), c.replies);
    // faults carries an entry for each of the seven kinds, including those still at zero.
    EXPECT_EQ(counted.faults.size(), 7u) << "every kind is named, counted or not";
  }
}

TEST_F(EngineFaultsTest, CodesLimitWhichRequestsARuleTakesInAndCounts) {
  Start(FaultRules({"lose-reply,every=2,codes=4+0x80"}));
  // With codes=4+0x80 and every=2, a rule counts only the requests its codes take in. The expected
  // losses fall on both pings, as the second and fourth counted, so the block read is counted and
  // GETVERSION is not.
  const std::vector<std::pair<Bytes, bool>> requests{
      {kRead, false}, {MakeFrame(KPX_CMD_GETVERSION), false}, {kPing, true}, {kRead, false}, {kPing, true}};
  for (const auto& [request, lost] : requests) {
    engine.Receive(request);
    // Byte 3 of the frame is the request code, printed to name a failing row.
    EXPECT_EQ(engine.TakeSent().empty(), lost) << int{request[3]};
  }
}

// A fault on the reply does nothing to a request that gets none; a lost request is lost even
// when the device would not have understood it.
TEST_F(EngineFaultsTest, RequestsWithoutAReplyAreLeftAsTheyAre) {
  Start(FaultRules({"lose-reply", "noise", "delay=10"}));
  // COLDSTART gets no reply, so none of the reply faults act: nothing is sent and no fault line is
  // written.
  engine.Receive(MakeFrame(KPX_CMD_COLDSTART));
  EXPECT_TRUE(engine.TakeSent().empty());
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{{LOG_COMMAND, "KPX_CMD_COLDSTART"}, {LOG_OK, "OK"}}));

  engine.SimulateFaults({FaultRules({"lose-request"}), 1});
  // Code 7 is unknown to the device. The lost request is still reported, after the device's own
  // complaint.
  engine.Receive(MakeFrame(7));
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{{LOG_FAULT, "Ошибка! Неизестная команда KPX код = 0x7"},
                                              {LOG_FAULT, "Помеха: запрос потерян"}}));

  // A refusal is an ERROR reply, which would land ahead of the controller's next reply.
  engine.SimulateFaults({FaultRules({"error-reply"}), 1});
  // Neither COLDSTART nor the unknown code 7 gets a reply, so error-reply leaves both alone:
  // nothing is sent and no fault line is written.
  engine.Receive(MakeFrame(KPX_CMD_COLDSTART));
  engine.Receive(MakeFrame(7));
  EXPECT_TRUE(engine.TakeSent().empty());
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{{LOG_COMMAND, "KPX_CMD_COLDSTART"},
                                              {LOG_OK, "OK"},
                                              {LOG_FAULT, "Ошибка! Неизестная команда KPX код = 0x7"}}));
}

// However many changes fall on one reply, it never reaches the controller as a frame that passes
// its checksum: two changes must not undo each other in the 8-bit sum.
TEST_F(EngineFaultsTest, StackedChangesAlwaysBreakTheChecksum) {
  for (std::size_t stacked = 1; stacked <= 3; ++stacked) {
    SCOPED_TRACE(stacked);
    // Seed 5, then 3,000 pings for each number of stacked changes; any frame that still passed its
    // checksum would be counted.
    engine.SimulateFaults({FaultRules(std::vector<const char*>(stacked, "corrupt-reply")), 5});
    int passed = 0;
    for (int i = 0; i < 3'000; ++i) {
      engine.Receive(kPing);
      for (const Bytes& frame : engine.TakeSent()) {
        if (CutFrame(frame.data(), static_cast<std::uint32_t>(frame.size())).kind != FrameCut::BadChecksum) ++passed;
      }
    }
    log.Take();
    EXPECT_EQ(passed, 0);
  }
}

// Delays add up on one reply, but never past the longest one a rule may ask for.
TEST_F(EngineFaultsTest, StackedDelaysStopAtTheLongestDelay) {
  // 40,000 + 30,000 = 70,000 ms is held to 60,000, the largest delay a rule accepts.
  Start(FaultRules({"delay=40000", "delay=30000"}));
  engine.Receive(kPing);
  EXPECT_EQ(log.Take().back(), (LogLine{LOG_FAULT, "Помеха: ответ задержан на 60000 мс"}));
}

// Everything random comes from the seed, in the order of the requests: which ones are hit and how.
TEST_F(EngineFaultsTest, TheSameSeedRepeatsTheRunExactly) {
  const auto run = [&](std::uint64_t seed) {
    TempDir images;
    RecordingSink lines;
    RecordingDevice faulty(images.path, lines);
    // Only lose-reply sends nothing, since a cut reply keeps at least one byte. About 30% of the
    // 300 replies, near 90, are lost, and the test checks this within 60 to 120.
    faulty.SimulateFaults({FaultRules({"lose-reply,p=30", "corrupt-reply,p=30", "noise,p=20", "cut-reply,p=10"}), seed});
    for (int i = 0; i < 300; ++i) faulty.Receive(kPing);
    return std::make_pair(faulty.TakeSent(), lines.Take());
  };
  const auto first = run(42);
  EXPECT_EQ(run(42), first);
  // A different seed must give a different run.
  EXPECT_NE(run(43).first, first.first);
  const auto lost = 300 - static_cast<long>(first.first.size());
  EXPECT_GT(lost, 60);
  EXPECT_LT(lost, 120);
}

TEST(ParseFaultRule, TakesEachKindAndWhenAndNamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* errorPart;  // empty when valid
  };
  // Every error case must name its fault, and for a valid case the empty part is found in any
  // error text. p must lie between 0.000001 and 100, so 1e-300 is too small. every and p are
  // refused together.
  const Case cases[] = {
      {"lose-request", ""},
      {"delay=250,p=12.5,codes=4+5+0x80", ""},
      {"noise,codes=0xFF", ""},
      {"cut-reply,first=3", ""},
      {"lose", "unknown fault 'lose'"},
      {"delay=0", "from 1 to 60000"},
      {"delay=x", "from 1 to 60000"},
      {"lose-reply,p=0", "from 0.000001 to 100"},
      {"lose-reply,p=101", "from 0.000001 to 100"},
      {"lose-reply,p=1e", "from 0.000001 to 100"},
      {"lose-reply,p=1e-300", "from 0.000001 to 100"},
      {"lose-reply,p=0.000001", ""},
      {"lose-reply,every=0", "whole number from 1"},
      {"lose-reply,first=-1", "whole number from 1"},
      {"lose-reply,every=2,p=5", "only one of"},
      {"lose-reply,codes=256", "0 to 255"},
      {"lose-reply,codes=4+", "0 to 255"},
      {"lose-reply,codes=4,codes=5", "codes given twice"},
      {"lose-reply,", "unknown setting"},
      {"", "unknown fault ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto rule = ParseFaultRule(c.text, error);
    EXPECT_EQ(rule.has_value(), *c.errorPart == '\0');
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
  }
  std::string error;
  const auto rule = ParseFaultRule("delay=250,p=12.5,codes=4+5+0x80", error);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->delayMs, 250u);
  // p=12.5 is one eighth, kept as 2^29, one eighth of 2^32.
  EXPECT_EQ(rule->threshold, std::uint64_t{1} << 29);
  EXPECT_TRUE(rule->Takes(4) && rule->Takes(5) && rule->Takes(128));
  EXPECT_FALSE(rule->Takes(8));
}

TEST(DescribeLine, NamesTheFaultsTheSeedAndThePace) {
  const auto rules = FaultRules({"lose-reply,p=10", "corrupt-reply,p=5"});
  // The rules follow the seed, joined by '; '. Pace adds its own part, or stands alone when there
  // are no rules, and with neither the text is empty.
  EXPECT_EQ(DescribeLine({rules, 1234}, false),
            "Помехи на линии (--fault-seed 1234): lose-reply,p=10; corrupt-reply,p=5");
  EXPECT_EQ(DescribeLine({rules, 9}, true),
            "Помехи на линии (--fault-seed 9): lose-reply,p=10; corrupt-reply,p=5; ответы со скоростью линии (--pace)");
  EXPECT_EQ(DescribeLine({}, true), "Ответы со скоростью линии (--pace)");
  EXPECT_EQ(DescribeLine({}, false), "");
}

}  // namespace
}  // namespace kpx
