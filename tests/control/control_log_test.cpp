#include "control/control_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kpx::control {
namespace {

class NoSink : public LogSink {
 public:
  void Post(LogLevel, std::string text) noexcept override { passed.push_back(std::move(text)); }
  std::vector<std::string> passed;
};

std::vector<std::uint64_t> Numbers(const std::vector<NumberedLine>& lines) {
  std::vector<std::uint64_t> numbers;
  for (const NumberedLine& line : lines) numbers.push_back(line.number);
  return numbers;
}

// A run of weeks must not keep every line: the oldest go, the numbers go on, and a client behind
// the oldest kept line gets what is left.
TEST(ControlLogTest, KeepsTheLatestLinesNumberedInTheRun) {
  NoSink next;
  ControlLog log(next, 3);
  EXPECT_EQ(log.Last(), 0u);
  EXPECT_TRUE(log.After(0, 10).empty());
  for (const char* text : {"a", "b", "c", "d", "e"}) log.Post(LOG_OK, text);

  EXPECT_EQ(next.passed, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(log.Last(), 5u);
  EXPECT_EQ(Numbers(log.After(0, 10)), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(log.After(0, 10).front().line.text, "c");
  EXPECT_EQ(Numbers(log.After(3, 10)), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(Numbers(log.After(3, 1)), (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(log.After(5, 10).empty());
  EXPECT_TRUE(log.After(99, 10).empty());
  EXPECT_TRUE(log.After(std::numeric_limits<std::uint64_t>::max(), 10).empty()) << "one past it is not line 0";
}

// A line of megabytes is kept cut, so that a few of them cannot hold the memory of the whole log;
// the lines behind it still go when the kept texts hold too much, while the screen and the records
// get every line whole.
TEST(ControlLogTest, KeepsALongLineCutBeforeACharacterAndBoundsTheBytesKept) {
  NoSink next;
  ControlLog log(next, ControlLog::kMostKeptLines, 3 * ControlLog::kMostLineBytes);
  // Two-byte letters, one line with an ASCII byte before them: one of the two cuts falls inside a
  // letter, whatever the bound.
  std::string letters;
  while (letters.size() < 1024 * 1024) letters += "я";
  const std::string longLines[] = {letters, "x" + letters};
  for (std::size_t i = 0; i < 4; ++i) log.Post(LOG_OK, longLines[i % 2]);
  log.Post(LOG_OK, "short");

  ASSERT_EQ(next.passed.size(), 5u);
  EXPECT_EQ(next.passed[1], longLines[1]);
  const std::vector<NumberedLine> kept = log.After(0, 10);
  ASSERT_EQ(Numbers(kept), (std::vector<std::uint64_t>{3, 4, 5}));
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& whole = longLines[i];
    const std::string& cut = kept[i].line.text;
    EXPECT_LE(cut.size(), ControlLog::kMostLineBytes);
    EXPECT_GE(cut.size(), ControlLog::kMostLineBytes - 1);
    ASSERT_TRUE(cut.ends_with("…")) << cut.substr(cut.size() - 8);
    const std::string head = cut.substr(0, cut.size() - std::string_view("…").size());
    EXPECT_TRUE(whole.starts_with(head));
    EXPECT_NE(static_cast<unsigned char>(whole[head.size()]) & 0xC0, 0x80) << "cut inside a letter at " << head.size();
  }
  EXPECT_EQ(kept.back().line.text, "short");
}

}  // namespace
}  // namespace kpx::control
