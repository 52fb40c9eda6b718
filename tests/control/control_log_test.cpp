#include "control/control_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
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

}  // namespace
}  // namespace kpx::control
