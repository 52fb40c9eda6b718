/*
 * Covers the frame helpers: hex text of a byte run, the checksum byte, and FrameAssembler.
 * FrameAssembler takes bytes in any chunks through Feed. It hands out frames one at a time through
 * Take, each marked valid or not, and HoldsFrameStart tells whether leftover bytes could still
 * start a frame.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kpx {
namespace {

TEST(FormatHexBytes, ShowsAtMostEightBytesBetweenBraces) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{0x05}, "{0x05}"},
      {{0x01, 0x02, 0xFF}, "{0x01,0x02,0xFF}"},
      {{0, 1, 2, 3, 4, 5, 6}, "{0x00,0x01,0x02,0x03,0x04,0x05,0x06}"},
      {{0, 1, 2, 3, 4, 5, 6, 7}, "{0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07, ...}"},
      {std::vector<std::uint8_t>(255, 0xAB), "{0xAB,0xAB,0xAB,0xAB,0xAB,0xAB,0xAB,0xAB, ...}"},
  };
  for (const Case& c : cases) {
    // The length is passed as uint8_t, so 255 bytes is the largest run this call can show.
    EXPECT_EQ(FormatHexBytes(c.bytes.data(), static_cast<std::uint8_t>(c.bytes.size())), c.text);
  }
}

TEST(FrameChecksum, MakesTheBytesSumToZero) {
  const std::vector<std::uint8_t> ping{0x80, 0x02, 0x12, 0x34};
  // 0x80 + 0x02 + 0x12 + 0x34 = 0xC8, and 0xC8 + 0x38 = 0x100, which is zero in a byte.
  EXPECT_EQ(FrameChecksum(ping.data(), 4), 0x38);
  const std::vector<std::uint8_t> zero{0x00, 0x00};
  EXPECT_EQ(FrameChecksum(zero.data(), 2), 0x00);
}

// The cutting rule of every receiving side: noise and a lone sync byte are dropped, a damaged
// frame is cut whole, and the frames come out alike whatever the chunking.
TEST(FrameAssembler, CutsTheSameFramesWhateverTheChunking) {
  std::vector<std::uint8_t> ping(KPX_MAX_FRAME);
  const std::uint8_t pingData[] = {0x12, 0x34};
  // BuildFrame writes into a buffer of KPX_MAX_FRAME bytes and returns the frame's length; resize
  // trims the buffer to that length.
  ping.resize(BuildFrame(KPX_CMD_PING, pingData, 2, ping.data()));
  std::vector<std::uint8_t> write(KPX_MAX_FRAME);
  write.resize(BuildFrame(KPX_CMD_WRBLOCK, nullptr, 200, write.data()));
  const std::vector<std::uint8_t> damaged{0x55, 0xAA, 0x00, 0x0B, 0x00, 0x00};
  // 0x00 and 0x13 are noise, and the first 0x55 is a lone sync byte, since the next byte is
  // another 0x55 and not 0xAA.
  std::vector<std::uint8_t> stream{0x00, 0x13, 0x55, 0x55, 0xAA};
  stream.insert(stream.end(), ping.begin(), ping.end());
  stream.insert(stream.end(), damaged.begin(), damaged.end());
  stream.insert(stream.end(), write.begin(), write.end());

  // Byte by byte, in 7-byte pieces that split frames mid-way, and all at once.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameAssembler frames;
    std::vector<FrameAssembler::Frame> taken;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      frames.Feed(stream.data() + at, std::min(chunk, stream.size() - at));
      while (auto frame = frames.Take()) taken.push_back(std::move(*frame));
    }
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_TRUE(taken[0].valid);
    EXPECT_EQ(taken[0].bytes, ping);
    EXPECT_FALSE(taken[1].valid);
    EXPECT_EQ(taken[1].bytes, damaged);
    EXPECT_EQ(taken[2].bytes, write);
    // Nothing is left over that could still grow into a frame.
    EXPECT_FALSE(frames.HoldsFrameStart());
  }
}

TEST(FrameAssembler, TellsAFrameCutOffFromNoise) {
  struct Case {
    std::vector<std::uint8_t> held;
    bool frameStart;
  };
  // A trailing 0x55 could still start a frame, but 0x55 followed by anything other than 0xAA could
  // not. A sync pair followed by bytes short of a whole frame is held.
  const Case cases[] = {
      {{}, false},
      {{0x01, 0x02}, false},
      {{0x55, 0x01, 0x02}, false},
      {{0x01, 0x55}, true},
      {{0x55, 0xAA, 0x00, 0x04}, true},
      {{0x55, 0xAA, 0x00, 0x08, 0xFF, 0x01, 0x02}, true},
  };
  for (const Case& c : cases) {
    FrameAssembler frames;
    frames.Feed(c.held.data(), c.held.size());
    // None of these inputs holds a whole frame, so Take yields nothing and only the held state
    // differs.
    EXPECT_FALSE(frames.Take().has_value());
    EXPECT_EQ(frames.HoldsFrameStart(), c.frameStart) << ::testing::PrintToString(c.held);
  }
}

}  // namespace
}  // namespace kpx
