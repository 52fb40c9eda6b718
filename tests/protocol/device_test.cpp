/*
 * Drives a recording kpx::Device through its byte-receiving interface and checks the exact reply
 * frames it sends and the log lines it writes. The EngineTest fixture gives each test its own
 * temporary directory, recording log sink and device; Exchange feeds one request and collects the
 * replies, and Memory runs an action on the device's memory store between frames. A table of
 * single commands checks replies and logs together. Later tests cover stream reassembly across any
 * chunking, dropping of unfinished frames after a pause or a peer change, drop and request
 * counters, and cursor movement in areas F, J and U. The last tests cover locking between frames
 * and memory users, and startup failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <thread>

#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::LogLine;
using test::MakeFrame;
using test::PatternBytes;
using test::RecordingDevice;
using test::RecordingSink;
using test::TempDir;

// Expected log tail for data that is all 0xFF: the log shows only the first eight bytes and then
// an ellipsis, as the 64- and 16-byte read rows below expect.
const std::string kAllFF = "{0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF, ...}";

class EngineTest : public ::testing::Test {
 protected:
  // Sends one request and returns the blocks sent in answer.
  std::vector<Bytes> Exchange(const Bytes& request) {
    engine.Receive(request);
    // Every reply queued so far is taken, so a later call sees only the replies to its own
    // request.
    return engine.TakeSent();
  }

  template <typename Action>
  decltype(auto) Memory(Action&& action) {
    // decltype(auto) passes back exactly what WithMemory returns, references included.
    // MemoryUsersOutsideFramesWaitForTheFrameBoundary shows that frame handling waits while the
    // action runs.
    return engine.WithMemory(std::forward<Action>(action));
  }

  // dir and log must stay declared before engine, because members are built in declaration order
  // and engine's initializer reads dir.path and log.
  TempDir dir;
  RecordingSink log;
  RecordingDevice engine{dir.path, log};
};

// One row of the command table: a request, the one reply expected or none, and the log lines
// expected in order.
struct CommandCase {
  const char* name;
  Bytes request;
  // std::nullopt means the device must send nothing at all, not an empty frame.
  std::optional<Bytes> reply;
  std::vector<LogLine> log;
};

// gtest prints a failing parameter through this, so failures show the row's name rather than its
// raw bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class CommandTableTest : public EngineTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTableTest, RepliesAndLogsExactly) {
  const CommandCase& c = GetParam();
  const auto sent = Exchange(c.request);
  if (c.reply) {
    // ASSERT rather than EXPECT, so that sent[0] is never read when nothing was sent.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], *c.reply);
  } else {
    EXPECT_TRUE(sent.empty());
  }
  // Take also clears the sink, so each row compares only its own lines, and the comparison covers
  // count and order.
  EXPECT_EQ(log.Take(), c.log);
}

// Some rows give raw bytes and others MakeFrame, so both the wire bytes and the named codes are
// pinned down. In the ping rows the first two reply data bytes are the complement of the
// request's, with missing bytes taken as zero: 0x12,0x34 gives 0xED,0xCB, 0x0F gives 0xF0,0xFF,
// and no data gives 0xFF,0xFF. A read with L=0 returns a full 64-byte block. Reads above 64 are
// refused. Unknown codes get a fault line but no reply. Each row's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    FreshMemory, CommandTableTest,
    ::testing::Values(CommandCase{"Ping",
                                  {0x55, 0xAA, 0x00, 0x80, 0x02, 0x12, 0x34, 0x38},
                                  Bytes{0x55, 0xAA, 0x00, 0x7F, 0x04, 0xED, 0xCB, 0x00, 0x00, 0xC5},
                                  {{LOG_COMMAND, "KPX_CMD_PING"}, {LOG_OK, "OK"}}},
                      CommandCase{"PingWithoutData",
                                  MakeFrame(KPX_CMD_PING),
                                  MakeFrame(KPX_REPLY_PING, {0xFF, 0xFF, 0, 0}),
                                  {{LOG_COMMAND, "KPX_CMD_PING"}, {LOG_OK, "OK"}}},
                      CommandCase{"PingWithOneByte",
                                  MakeFrame(KPX_CMD_PING, {0x0F}),
                                  MakeFrame(KPX_REPLY_PING, {0xF0, 0xFF, 0, 0}),
                                  {{LOG_COMMAND, "KPX_CMD_PING"}, {LOG_OK, "OK"}}},
                      CommandCase{"JStart",
                                  {0x55, 0xAA, 0x00, 0x03, 0x00, 0xFD},
                                  Bytes{0x55, 0xAA, 0x00, 0x01, 0x00, 0xFF},
                                  {{LOG_COMMAND, "KPX_CMD_JSTART"}, {LOG_OK, "OK"}}},
                      CommandCase{"FStart",
                                  MakeFrame(KPX_CMD_FSTART),
                                  MakeFrame(KPX_REPLY_OK),
                                  {{LOG_COMMAND, "KPX_CMD_FSTART"}, {LOG_OK, "OK"}}},
                      CommandCase{"UStart",
                                  MakeFrame(KPX_CMD_USTART, {2}),
                                  MakeFrame(KPX_REPLY_OK),
                                  {{LOG_COMMAND, "KPX_CMD_USTART"}, {LOG_OK, "OK"}}},
                      CommandCase{"FinishWrite",
                                  MakeFrame(KPX_CMD_FINISHWR),
                                  MakeFrame(KPX_REPLY_OK),
                                  {{LOG_COMMAND, "KPX_CMD_FINISHWR"}, {LOG_OK, "OK"}}},
                      CommandCase{"Erase",
                                  MakeFrame(KPX_CMD_ERASE),
                                  Bytes{0x55, 0xAA, 0x00, 0x01, 0x00, 0xFF},
                                  {{LOG_COMMAND, "KPX_CMD_ERASE"}, {LOG_OK, "OK"}}},
                      CommandCase{"GetVersion",
                                  MakeFrame(KPX_CMD_GETVERSION),
                                  MakeFrame(KPX_REPLY_DATA, {0xFF, 0xFF, 0xFF, 0x06}),
                                  {{LOG_COMMAND, "KPX_CMD_GETVERSION"}, {LOG_OK, "OK+DATA D={0xFF,0xFF,0xFF,0x06}"}}},
                      CommandCase{"ColdStartIsOnlyLogged",
                                  MakeFrame(KPX_CMD_COLDSTART),
                                  std::nullopt,
                                  {{LOG_COMMAND, "KPX_CMD_COLDSTART"}, {LOG_OK, "OK"}}},
                      CommandCase{"DefaultRead",
                                  {0x55, 0xAA, 0x00, 0x04, 0x00, 0xFC},
                                  MakeFrame(KPX_REPLY_DATA, Bytes(64, 0xFF)),
                                  {{LOG_COMMAND, "KPX_CMD_RDBLOCK L=0"}, {LOG_OK, "OK+DATA L=64 D=" + kAllFF}}},
                      CommandCase{"ReadOfSixteen",
                                  MakeFrame(KPX_CMD_RDBLOCK, Bytes(16, 0)),
                                  MakeFrame(KPX_REPLY_DATA, Bytes(16, 0xFF)),
                                  {{LOG_COMMAND, "KPX_CMD_RDBLOCK L=16"}, {LOG_OK, "OK+DATA L=16 D=" + kAllFF}}},
                      CommandCase{"ReadAboveOneBlockIsRefused",
                                  MakeFrame(KPX_CMD_RDBLOCK, Bytes(65, 0)),
                                  Bytes{0x55, 0xAA, 0x00, 0x02, 0x00, 0xFE},
                                  {{LOG_COMMAND, "KPX_CMD_RDBLOCK L=65"}, {LOG_ERROR, "ERROR"}}},
                      CommandCase{"RepeatAboveOneBlockIsRefused",
                                  MakeFrame(KPX_CMD_RDREPEAT, Bytes(255, 0)),
                                  MakeFrame(KPX_REPLY_ERROR),
                                  {{LOG_COMMAND, "KPX_CMD_RDREPEAT L=255"}, {LOG_ERROR, "ERROR"}}},
                      CommandCase{"Write",
                                  MakeFrame(KPX_CMD_WRBLOCK, {1, 2, 3}),
                                  MakeFrame(KPX_REPLY_OK),
                                  {{LOG_COMMAND, "KPX_CMD_WRBLOCK L=3 D={0x01,0x02,0x03}"}, {LOG_OK, "OK"}}},
                      CommandCase{"EmptyWriteRepeat",
                                  MakeFrame(KPX_CMD_WRREPEAT),
                                  MakeFrame(KPX_REPLY_OK),
                                  {{LOG_COMMAND, "KPX_CMD_WRREPEAT L=0 D={}"}, {LOG_OK, "OK"}}},
                      CommandCase{"UnknownCode",
                                  MakeFrame(7),
                                  std::nullopt,
                                  {{LOG_FAULT, "Ошибка! Неизестная команда KPX код = 0x7"}}},
                      CommandCase{"UnknownHighCode",
                                  MakeFrame(0xFF, {1}),
                                  std::nullopt,
                                  {{LOG_FAULT, "Ошибка! Неизестная команда KPX код = 0xFF"}}}),
    [](const auto& row) { return std::string(row.param.name); });

// One stream: line noise, a lone sync byte, a frame with a bad checksum, and three good frames,
// one of them with data. Whatever the chunking, the same replies and lines come out.
TEST_F(EngineTest, StreamGivesTheSameResultWhateverTheChunking) {
  // Two bytes of noise, then sync bytes that do not start a valid frame, which must be skipped
  // before the real frames that follow.
  Bytes stream{0x00, 0x13, 0x55, 0x55, 0xAA};
  const Bytes ping = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
  // Only a checksum fault line comes from this frame; it gets no reply and its command is never
  // logged.
  const Bytes badChecksum{0x55, 0xAA, 0x00, 0x0B, 0x00, 0x00};
  const Bytes version = MakeFrame(KPX_CMD_GETVERSION);
  // The 200-byte write is longer than the 7-byte chunks, so its data arrives spread over many
  // calls.
  const Bytes write = MakeFrame(KPX_CMD_WRBLOCK, PatternBytes(200));
  for (const Bytes* part : {&ping, &badChecksum, &version, &write})
    stream.insert(stream.end(), part->begin(), part->end());

  // Three replies for four frames, because the frame with the bad checksum is answered with
  // nothing.
  const std::vector<Bytes> expectedReplies{MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0}),
                                           MakeFrame(KPX_REPLY_DATA, {0xFF, 0xFF, 0xFF, 6}), MakeFrame(KPX_REPLY_OK)};
  const std::vector<LogLine> expectedLog{
      {LOG_COMMAND, "KPX_CMD_PING"},
      {LOG_OK, "OK"},
      {LOG_FAULT, "Ошибка контрольной суммы в данных контроллера"},
      {LOG_COMMAND, "KPX_CMD_GETVERSION"},
      {LOG_OK, "OK+DATA D={0xFF,0xFF,0xFF,0x06}"},
      {LOG_COMMAND, "KPX_CMD_WRBLOCK L=200 D={0x00,0x07,0x0E,0x15,0x1C,0x23,0x2A,0x31, ...}"},
      {LOG_OK, "OK"}};

  // The same engine serves all three passes, so each pass must leave nothing held. A fragment left
  // over would spoil the next pass's expectations.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The last piece can be shorter than chunk: min trims it to what remains of the stream.
      engine.OnReceive(stream.data() + at, static_cast<std::uint32_t>(std::min(chunk, stream.size() - at)));
    }
    EXPECT_EQ(engine.TakeSent(), expectedReplies);
    EXPECT_EQ(log.Take(), expectedLog);
  }
}

TEST_F(EngineTest, IncompleteFrameWaitsForItsLastBytes) {
  // These are the first four bytes of the six-byte default read frame used in the DefaultRead row.
  EXPECT_TRUE(Exchange({0x55, 0xAA, 0x00, 0x04}).empty());
  EXPECT_TRUE(Exchange({0x00}).empty()) << "five bytes wait for a sixth";
  // The sixth byte completes the frame, and only then is the single 64-byte reply sent.
  EXPECT_EQ(Exchange({0xFC}).size(), 1u);

  // The leading 00 is noise skipped before the sync bytes. The cold-start frame that follows is
  // answered with nothing, so the empty result alone cannot prove it ran; the log check below
  // does.
  EXPECT_TRUE(Exchange({0x00, 0x55, 0xAA, 0x00, 0x0B, 0x00, 0xF5}).empty());
  EXPECT_EQ(log.Take().back(), (LogLine{LOG_OK, "OK"})) << "the cold start after the dropped 00 ran";
}

// A controller that went away mid-frame must not cost the next one its first requests: after a
// silence far longer than a frame takes, what waited is dropped and shown once with its bytes.
TEST_F(EngineTest, UnfinishedFrameIsDroppedAfterTheLineFellSilent) {
  const Bytes ping = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
  // The bytes are not a complete frame, so the device holds them and waits.
  const Bytes unfinished{0x55, 0xAA, 0x00, 0x08, 0xFF, 1, 2, 3};
  const auto start = Device::Clock::now();
  engine.OnReceive(unfinished.data(), static_cast<std::uint32_t>(unfinished.size()), start);
  // Within a frame's gap the bytes are the same frame's.
  engine.OnReceive(unfinished.data() + 4, 1, start + std::chrono::milliseconds(100));
  EXPECT_TRUE(engine.TakeSent().empty());
  // The ping arrives 101 ms after the last held byte, which is past the gap. The nine held bytes
  // are dropped with one fault line, and the ping is then parsed from a clean start.
  engine.OnReceive(ping.data(), static_cast<std::uint32_t>(ping.size()), start + std::chrono::milliseconds(201));
  EXPECT_EQ(engine.TakeSent(), std::vector<Bytes>{MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0})});
  // The count says 9, but like other byte dumps in the log only the first eight bytes are listed
  // before the ellipsis.
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{
                            {LOG_FAULT,
                             "Незавершённый кадр отброшен (после паузы на линии), байт: 9 "
                             "{0x55,0xAA,0x00,0x08,0xFF,0x01,0x02,0x03, ...}"},
                            {LOG_COMMAND, "KPX_CMD_PING"},
                            {LOG_OK, "OK"},
                        }));
}

// Only bytes from a frame's beginning on are an unfinished frame: line noise, or what a pty's other
// end leaves as it opens or closes, goes without a log line or a dropped frame, after a pause as
// when the program on the other end changes.
TEST_F(EngineTest, OnlyAFramesBeginningIsDroppedAsAnUnfinishedFrame) {
  struct Case {
    const char* name;
    Bytes held;
    std::string shown;  // the bytes that the log line shows; empty for no line
  };
  // Only bytes from the first 0x55 on are shown. In the seven-byte noise case just the final
  // 0x55,0xAA count as held, giving "2". Noise alone, or a 0x55 followed by a byte that is not
  // 0xAA, yields no line.
  const Case cases[] = {
      {"noise", {0x01, 0x02, 0x03, 0x04, 0x05}, ""},
      {"a first sync byte that the next belies", {0x55, 0x01, 0x02}, ""},
      {"the later sync bytes alone", {0xAA, 0x00}, ""},
      {"a first sync byte", {0x55}, "1 {0x55}"},
      {"two sync bytes", {0x55, 0xAA}, "2 {0x55,0xAA}"},
      {"noise, then a frame's beginning", {0x01, 0x02, 0x55, 0xAA, 0x00}, "3 {0x55,0xAA,0x00}"},
      {"noise cut back, then a frame's beginning", {1, 2, 3, 4, 5, 6, 7, 0x55, 0xAA}, "2 {0x55,0xAA}"},
      {"a frame without its data", {0x55, 0xAA, 0x00, 0x08, 0xFF}, "5 {0x55,0xAA,0x00,0x08,0xFF}"},
  };
  const Bytes ping = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
  // when only moves forward across cases, because the same engine sees every case in turn.
  auto when = Device::Clock::now();
  for (const Case& c : cases) {
    // Each case runs twice: once ended by a 101 ms pause, and once by OnPeerChanged with no time
    // passing. The two endings log different reasons.
    for (const bool pause : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (pause ? ", a pause" : ", a new program"));
      // The counter is cumulative over all cases, so each case checks only its own increase.
      const std::uint64_t droppedBefore = engine.Counters().Read().framesDropped;
      engine.OnReceive(c.held.data(), static_cast<std::uint32_t>(c.held.size()), when);
      if (pause) {
        // 101 ms is past the 100 ms that, in the previous test, still kept bytes in the same
        // frame.
        when += std::chrono::milliseconds(101);
      } else {
        engine.OnPeerChanged();
      }
      engine.OnReceive(ping.data(), static_cast<std::uint32_t>(ping.size()), when);
      EXPECT_EQ(engine.TakeSent(), std::vector<Bytes>{MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0})});
      std::vector<LogLine> expected;
      if (!c.shown.empty()) {
        const std::string why = pause ? "после паузы на линии" : "программа на другом конце линии сменилась";
        expected.push_back({LOG_FAULT, "Незавершённый кадр отброшен (" + why + "), байт: " + c.shown});
      }
      expected.insert(expected.end(), {{LOG_COMMAND, "KPX_CMD_PING"}, {LOG_OK, "OK"}});
      EXPECT_EQ(log.Take(), expected);
      // A drop is counted exactly when a fault line is expected, so noise never moves the counter.
      EXPECT_EQ(engine.Counters().Read().framesDropped - droppedBefore, c.shown.empty() ? 0u : 1u);
    }
  }
}

// What the device throws away counts as dropped frames, never as requests; line noise is no frame.
TEST_F(EngineTest, FramesThrownAwayCountAsDroppedNotAsRequests) {
  Bytes badSum = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
  // Changing the last byte is enough to make the checksum fail for an otherwise good ping.
  ++badSum.back();
  EXPECT_TRUE(Exchange(badSum).empty());
  EXPECT_TRUE(Exchange(MakeFrame(0x7F)).empty()) << "an unknown command";
  EXPECT_TRUE(Exchange({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}).empty()) << "noise";
  EXPECT_TRUE(Exchange({0x55, 0xAA, 0x00, 0x08}).empty());
  // The four unfinished bytes are dropped here, by the peer change, rather than by a later frame.
  engine.OnPeerChanged();
  const LineCounters counted = engine.Counters().Read();
  // Three drops: the bad checksum, the unknown command and the unfinished frame. The noise is not
  // counted.
  EXPECT_EQ(counted.framesDropped, 3u);
  // Every request and reply counter is still zero, so even the unknown command was not counted as
  // a request.
  for (const auto& [name, count] : counted.requests) EXPECT_EQ(count, 0u) << name;
  for (const auto& [name, count] : counted.replies) EXPECT_EQ(count, 0u) << name;
}

TEST_F(EngineTest, ChunkLargerThanTheBufferIsTakenWhole) {
  // Three bytes of noise first, so that frames straddle every point where the chunk is cut.
  Bytes chunk{0x01, 0x02, 0x03};
  const Bytes ping = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
  // 70,000 / 8 = 8,750 pings. With the eight-byte ping frame that makes 70,003 bytes in all. The
  // ASSERT below guards that the total really exceeds 65,536.
  constexpr std::size_t kFrames = 70'000 / 8;
  for (std::size_t i = 0; i < kFrames; ++i) chunk.insert(chunk.end(), ping.begin(), ping.end());
  ASSERT_GT(chunk.size(), 65'536u);

  const auto sent = Exchange(chunk);
  EXPECT_EQ(sent.size(), kFrames);
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](const Bytes& reply) {
    return reply == MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
  }));
  const auto lines = log.Take();
  // No fault line shows that no frame was split and lost wherever the device cut the input
  // internally.
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const LogLine& line) { return line.first == LOG_FAULT; }));
}

TEST_F(EngineTest, FirmwareReadsBackWholeAndRepeats) {
  const auto image = PatternBytes(KPX_AREA_F_SIZE, 77);
  // The image is written straight into area F first, so the reads below show what is stored and
  // not what a write command put there.
  Memory([&](MemoryStore& store) { std::memcpy(store.AreaF().data, image.data(), image.size()); });
  ASSERT_EQ(Exchange(MakeFrame(KPX_CMD_FSTART)), std::vector<Bytes>{MakeFrame(KPX_REPLY_OK)});

  const Bytes read = MakeFrame(KPX_CMD_RDBLOCK);
  const Bytes repeat = MakeFrame(KPX_CMD_RDREPEAT);
  // The loop steps through every 64-byte block of area F in order, from offset 0 after FStart.
  for (std::uint32_t block = 0; block < KPX_AREA_F_SIZE / 64; ++block) {
    const Bytes expected =
        MakeFrame(KPX_REPLY_DATA, Bytes(image.begin() + block * 64, image.begin() + block * 64 + 64));
    ASSERT_EQ(Exchange(read), std::vector<Bytes>{expected}) << block;
    // On every thousandth block a repeat must return the same block again. The next read still
    // expects the following block, so the repeat must not advance the cursor.
    if (block % 1'000 == 0) {
      ASSERT_EQ(Exchange(repeat), std::vector<Bytes>{expected}) << block;
    }
  }
}

TEST_F(EngineTest, ReadThatWrapsFillsTheRestOfTheReplyWithZeros) {
  const auto image = PatternBytes(KPX_AREA_F_SIZE, 1);
  Memory([&](MemoryStore& store) {
    std::memcpy(store.AreaF().data, image.data(), image.size());
    store.StartF();
    // Ten bytes before the end, a 64-byte read has to wrap past the area's end.
    store.AreaF().header->readPos = KPX_AREA_F_SIZE - 10;
  });
  // The expected reply is the last 10 bytes, then the area's first byte, then 53 zeros: 10 + 1 +
  // 53 = 64.
  Bytes expected(image.end() - 10, image.end());
  expected.push_back(image[0]);
  expected.resize(64, 0x00);
  EXPECT_EQ(Exchange(MakeFrame(KPX_CMD_RDBLOCK)), std::vector<Bytes>{MakeFrame(KPX_REPLY_DATA, expected)});
}

TEST_F(EngineTest, RefusedReadMovesNoCursor) {
  Memory([](MemoryStore& store) {
    store.StartF();
    store.AreaF().header->readPos = 640;
    store.AreaF().header->readStart = 128;
  });
  // A repeat with 100 data bytes and a read with 65 both ask for more than one block, so both are
  // refused.
  Exchange(MakeFrame(KPX_CMD_RDREPEAT, Bytes(100, 0)));
  Exchange(MakeFrame(KPX_CMD_RDBLOCK, Bytes(65, 0)));
  Memory([](MemoryStore& store) {
    EXPECT_EQ(store.AreaF().header->readPos, 640u);
    EXPECT_EQ(store.AreaF().header->readStart, 128u);
  });
}

TEST_F(EngineTest, WriteRepeatRewritesThePrecedingBlock) {
  // FStart selects area F with both cursors at 0, as the selection cases below also expect.
  Exchange(MakeFrame(KPX_CMD_FSTART));
  Exchange(MakeFrame(KPX_CMD_WRBLOCK, {1, 2, 3, 4}));
  Exchange(MakeFrame(KPX_CMD_WRBLOCK, {5, 6, 7, 8}));
  Exchange(MakeFrame(KPX_CMD_WRREPEAT, {9, 10, 11, 12}));
  Memory([](MemoryStore& store) {
    const std::uint8_t* data = store.AreaF().data;
    // Bytes 4 to 7 now hold the repeat's data, while byte 8 keeps the erased 0xFF and was never
    // written.
    EXPECT_EQ(Bytes(data, data + 9), (Bytes{1, 2, 3, 4, 9, 10, 11, 12, 0xFF}));
    EXPECT_EQ(store.AreaF().header->writePos, 8u);
    // After the repeat writePos stays at 8 and writeStart at 4, so a repeat rewrites the last
    // block without advancing.
    EXPECT_EQ(store.AreaF().header->writeStart, 4u);
  });
}

TEST_F(EngineTest, SelectionCommandsPlaceTheCursors) {
  struct Case {
    const char* name;
    Bytes request;
    AreaId current;
    std::uint32_t readPos;
    std::uint32_t writePos;
  };
  const Case cases[] = {
      {"JStart on a fresh area reads slot 14", MakeFrame(KPX_CMD_JSTART), AreaId::J, 3'673'600, 0},
      {"UStart with block 2", MakeFrame(KPX_CMD_USTART, {2}), AreaId::U, 4'224, 4'224},
      {"UStart without a block takes block 0", MakeFrame(KPX_CMD_USTART), AreaId::U, 0, 0},
      {"FStart", MakeFrame(KPX_CMD_FSTART), AreaId::F, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Area U's cursors are set to 77 before every case, so the expected 0 and 4,224 prove that the
    // command itself set them.
    Memory([](MemoryStore& store) { store.AreaU().header->readPos = store.AreaU().header->writePos = 77; });
    Exchange(c.request);
    Memory([&](MemoryStore& store) {
      EXPECT_EQ(store.CurrentId(), c.current);
      EXPECT_EQ(store.Current().header->readPos, c.readPos);
      EXPECT_EQ(store.Current().header->writePos, c.writePos);
    });
  }
}

TEST_F(EngineTest, EraseFormatsTheJournalsAndKeepsTheCurrentArea) {
  Exchange(MakeFrame(KPX_CMD_FSTART));
  Memory([](MemoryStore& store) {
    // Area J is damaged after F is selected, so the check below shows that erase reformats J even
    // when it is not the current area.
    store.AreaJ().data[100] = 0;
    store.AreaJ().header->writeJournal = 9;
  });
  EXPECT_EQ(Exchange(MakeFrame(KPX_CMD_ERASE)), std::vector<Bytes>{MakeFrame(KPX_REPLY_OK)});
  Memory([](MemoryStore& store) {
    EXPECT_EQ(store.CurrentId(), AreaId::F);
    EXPECT_EQ(store.AreaJ().data[100], 0xFF);
    EXPECT_EQ(store.AreaJ().header->writeJournal, 0);
  });
}

TEST_F(EngineTest, ClockIsTheSystemTimeLittleEndian) {
  // The reply's time must fall between these two readings, which copes with a second boundary
  // passing during the call.
  const auto before = static_cast<std::uint32_t>(std::time(nullptr));
  const auto sent = Exchange(MakeFrame(KPX_CMD_RD_RTC));
  const auto after = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 10u);
  EXPECT_EQ(sent[0][3], KPX_REPLY_DATA);
  std::uint32_t seconds;
  // The reply is 10 bytes long with four data bytes from offset 5. They are copied into a
  // host-order integer and compared against the system time.
  std::memcpy(&seconds, sent[0].data() + 5, 4);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(log.Take().back(), (LogLine{LOG_OK, "OK+DATA D=" + FormatHexBytes(sent[0].data() + 5, 4)}));
}

TEST_F(EngineTest, LoadedFirmwareIsWhatTheVersionCommandReads) {
  // The file on disk is fw.bin, but it is loaded below by the path without that suffix.
  test::WriteFileBytes(dir / "fw.bin", {0x01, 0x2A, 0x01});
  EXPECT_EQ(engine.LoadFirmwareFile(dir / "fw").status, ImageStatus::Done);
  // Both here and on fresh memory the fourth data byte is 0x06, while the first three come from
  // the image.
  EXPECT_EQ(Exchange(MakeFrame(KPX_CMD_GETVERSION)),
            std::vector<Bytes>{MakeFrame(KPX_REPLY_DATA, {0x01, 0x2A, 0x01, 0x06})});
}

TEST_F(EngineTest, MemoryUsersOutsideFramesWaitForTheFrameBoundary) {
  std::future<void> frame;
  std::atomic<bool> started{false};
  Memory([&](MemoryStore&) {
    // The request runs on another thread while this thread still holds the memory inside the
    // action.
    frame = std::async(std::launch::async, [&] {
      started = true;
      engine.Receive(MakeFrame(KPX_CMD_ERASE));
    });
    while (!started) std::this_thread::yield();
    // A timeout here means Receive is still waiting for the action to end.
    EXPECT_EQ(frame.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(engine.TakeSent().empty()) << "the frame ran in the middle of the memory's user";
  });
  // get only returns once the action has ended and the frame has run; it also rethrows anything
  // the thread threw.
  frame.get();
  EXPECT_EQ(engine.TakeSent().size(), 1u);
}

TEST(EngineStartup, UnusableImagesStopTheEngineWithTheReason) {
  TempDir dir;
  // A directory stands where an image file is expected, so that image cannot be used.
  std::filesystem::create_directory(dir / "KPX_memu.bin");
  RecordingSink log;
  try {
    RecordingDevice engine(dir.path, log);
    // Reached only if construction did not throw.
    FAIL() << "the engine must not run without all three images";
  } catch (const MemoryUnavailable& failure) {
    // The failure's message must name the unusable path, so a user can see which image stopped the
    // engine.
    EXPECT_NE(std::string(failure.what()).find((dir / "KPX_memu.bin").string()), std::string::npos);
  }
}

}  // namespace
}  // namespace kpx
