/*
 * Builds pcap files through the emulator's own TrafficCapture from scripted line chunks, then
 * reads them back with ParseRecordedSession. The parser must pair each received request with the
 * sent bytes that follow it, up to the next request. It numbers the pairs from 1 and gives block
 * reads their position in the area. It must read files in either byte order. Damaged or unsuitable
 * files are refused, each with its own error text, checked case by case.
 */
#include "records/recorded_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frame.h"
#include "records/traffic_capture.h"
#include "support/temp_dir.h"

namespace kpx::records {
namespace {

using Direction = serial::TrafficRecorder::Direction;
using Bytes = std::vector<std::uint8_t>;
using Chunk = std::pair<Direction, Bytes>;

Bytes Frame(std::uint8_t code, const Bytes& data = {}) {
  Bytes frame(KPX_MAX_FRAME);
  // The data length is cast to uint8_t, so the data must fit in one frame.
  frame.resize(BuildFrame(code, data.data(), static_cast<std::uint8_t>(data.size()), frame.data()));
  return frame;
}

Bytes Part(const Bytes& bytes, std::ptrdiff_t from, std::ptrdiff_t to) {
  return {bytes.begin() + from, bytes.begin() + to};
}

// The file that the emulator's capture makes of these chunks.
Bytes Captured(const std::vector<Chunk>& chunks) {
  // The capture is destroyed at the end of the inner block, before its file is read back; the
  // directory lasts until the function returns.
  test::TempDir dir;
  {
    std::string error;
    auto capture = TrafficCapture::Create(
        dir / "line.pcap", [](const std::string&) {}, error);
    EXPECT_NE(capture, nullptr) << error;
    for (const auto& [direction, bytes] : chunks) {
      capture->Record(direction, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
  }
  return test::ReadFileBytes(dir / "line.pcap");
}

// The same file with every field of the file's and the records' own headers in the other byte
// order, as a capture written on a big-endian machine; the serial header is big-endian anyway.
Bytes OtherByteOrder(Bytes file) {
  // Reverses a field's bytes in place, turning a little-endian value into a big-endian one.
  const auto swap = [&](std::ptrdiff_t at, std::ptrdiff_t size) {
    std::reverse(file.begin() + at, file.begin() + at + size);
  };
  // The 24-byte file header: the 4-byte magic, two 2-byte version numbers, then four 4-byte fields
  // at offsets 8, 12, 16 and 20.
  swap(0, 4);
  swap(4, 2);
  swap(6, 2);
  for (const std::ptrdiff_t at : {8, 12, 16, 20}) swap(at, 4);
  // Each record is a 16-byte header of four 4-byte fields followed by `kept` bytes. A record
  // holding 22 bytes, for example, moves `at` on by 38.
  for (std::ptrdiff_t at = 24; at < std::ssize(file);) {
    const auto byte = [&](std::ptrdiff_t offset) {
      return static_cast<std::ptrdiff_t>(file[static_cast<std::size_t>(offset)]);
    };
    // The kept length is read from the field at +8, low byte first, before that field is swapped.
    // Three bytes are enough for these records.
    const std::ptrdiff_t kept = byte(at + 8) | (byte(at + 9) << 8) | (byte(at + 10) << 16);
    for (const std::ptrdiff_t field : {0, 4, 8, 12}) swap(at + field, 4);
    at += 16 + kept;
  }
  return file;
}

const Bytes kPing = Frame(KPX_CMD_PING, {0x12, 0x34});
const Bytes kPingReply = Frame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
const Bytes kBlock = Frame(KPX_REPLY_DATA, Bytes(64, 0xA5));

// A session as a line carries it: requests in pieces, replies after noise or in pieces, a reply
// lost, one cut off, a request damaged on its way, one that the device never answers.
std::vector<Chunk> LineSession() {
  Bytes damaged = Frame(KPX_CMD_GETVERSION);
  // Flipping the last bit spoils the frame's checksum, so the parser drops this request.
  damaged.back() ^= 0x01;
  return {
      {Direction::Sent, kPingReply},  // before any request: answers nothing
      {Direction::Received, Part(kPing, 0, 3)},
      {Direction::Received, Part(kPing, 3, std::ssize(kPing))},
      {Direction::Sent, Bytes{0x13, 0x00}},
      {Direction::Sent, kPingReply},
      {Direction::Received, Frame(KPX_CMD_FSTART)},
      {Direction::Sent, Frame(KPX_REPLY_OK)},
      {Direction::Received, Frame(KPX_CMD_RDBLOCK)},
      {Direction::Sent, Part(kBlock, 0, 30)},
      {Direction::Sent, Part(kBlock, 30, std::ssize(kBlock))},
      {Direction::Received, Frame(KPX_CMD_RDBLOCK)},
      {Direction::Received, Frame(KPX_CMD_RDREPEAT)},
      {Direction::Sent, Part(kBlock, 0, 10)},
      {Direction::Received, damaged},
      {Direction::Received, Frame(KPX_CMD_COLDSTART)},
  };
}

TEST(RecordedSession, PairsEachRequestWithTheReplyThatFollowedItInEitherByteOrder) {
  const Bytes file = Captured(LineSession());
  for (const Bytes& written : {file, OtherByteOrder(file)}) {
    std::string error;
    const auto session = ParseRecordedSession(written, error);
    ASSERT_TRUE(session) << error;
    struct Expected {
      Bytes request;
      Bytes reply;
      std::string position;
    };
    const std::vector<Expected> expected = {
        {kPing, kPingReply, ""},
        {Frame(KPX_CMD_FSTART), Frame(KPX_REPLY_OK), ""},
        {Frame(KPX_CMD_RDBLOCK), kBlock, "block 0 of F since its FSTART, bytes 0 … 63"},
        {Frame(KPX_CMD_RDBLOCK), {}, "block 1 of F since its FSTART, bytes 64 … 127"},
        {Frame(KPX_CMD_RDREPEAT), Part(kBlock, 0, 10), "block 1 of F since its FSTART, bytes 64 … 127, asked again"},
        {Frame(KPX_CMD_COLDSTART), {}, ""},
    };
    ASSERT_EQ(session->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      // Pairs are numbered from 1.
      EXPECT_EQ((*session)[i].number, i + 1);
      EXPECT_EQ((*session)[i].request, expected[i].request);
      EXPECT_EQ((*session)[i].reply, expected[i].reply);
      // Only block reads have a position. RDREPEAT repeats the block of the read before it, so it
      // names block 1 again.
      EXPECT_EQ((*session)[i].position ? PositionText(*(*session)[i].position) : "", expected[i].position);
    }
  }
}

TEST(RecordedSession, RefusesFilesThatDoNotHoldAWholeSession) {
  // Two records: the received ping, then the sent reply.
  const Bytes good = Captured({{Direction::Received, kPing}, {Direction::Sent, kPingReply}});
  const auto with = [&](std::ptrdiff_t at, Bytes bytes) {
    Bytes file = good;
    std::copy(bytes.begin(), bytes.end(), file.begin() + at);
    return file;
  };
  const Bytes text{'p', 'i', 'n', 'g', ' ', '1', '2', ' ', '3', '4', '\n'};
  const Bytes lost = Captured({{Direction::Received, kPing}, {Direction::Dropped, kPingReply}});
  // The second record starts after the 24-byte file header, the first record's 16-byte header, and
  // the 12 bytes that come before the ping in its data.
  const std::ptrdiff_t secondRecord = 24 + 16 + 12 + std::ssize(kPing);
  const struct {
    const char* name;
    Bytes file;
    // Each case checks only that the error contains this text.
    const char* told;
  } cases[] = {
      {"empty", {}, "is not a pcap capture: it holds 0 bytes"},
      {"text", text, "is not a pcap capture"},
      {"pcapng", with(0, {0x0A, 0x0D, 0x0D, 0x0A}), "is a pcapng capture: save it as pcap"},
      {"another link type", with(20, {1, 0, 0, 0}), "holds link type 1, not 250"},
      {"header cut short", Part(good, 0, 20), "is cut short in its header"},
      {"no record", Part(good, 0, 24), "holds no request"},
      {"only a reply", Captured({{Direction::Sent, kPingReply}}), "holds no request"},
      {"last record cut short", Part(good, 0, std::ssize(good) - 1), "is cut short in record 2"},
      {"record head cut short", Part(good, 0, secondRecord + 10), "is cut short in record 2"},
      {"record without its serial header", with(secondRecord + 8, {4, 0, 0, 0}), "record 2 is shorter than its"},
      {"record cut to the snap length", with(secondRecord + 12, {0xFF, 0, 0, 0}), "holds only 22 of the 255 bytes"},
      {"data lost", lost, "marks data lost at record 2"},
      {"another event", with(secondRecord + 16 + 8, {0x03}), "holds event 0x03 in record 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ParseRecordedSession(c.file, error));
    EXPECT_NE(error.find(c.told), std::string::npos) << error;
  }
  std::string error;
  // The same good file parses, so each error above comes from its own change.
  EXPECT_TRUE(ParseRecordedSession(good, error)) << error;
}

}  // namespace
}  // namespace kpx::records
