#include "protocol/frame.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(FormatHexBytes(c.bytes.data(), static_cast<std::uint8_t>(c.bytes.size())), c.text);
  }
}

TEST(FrameChecksum, MakesTheBytesSumToZero) {
  const std::vector<std::uint8_t> ping{0x80, 0x02, 0x12, 0x34};
  EXPECT_EQ(FrameChecksum(ping.data(), 4), 0x38);
  const std::vector<std::uint8_t> zero{0x00, 0x00};
  EXPECT_EQ(FrameChecksum(zero.data(), 2), 0x00);
}

}  // namespace
}  // namespace kpx
