#include "control/control_log.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>

namespace kpx::control {
namespace {

// Cut before a UTF-8 character, not inside it, which would show as a broken one; a text of other
// bytes is cut wherever, at the most a character could have begun.
std::string KeptText(const std::string& text) {
  if (text.size() <= ControlLog::kMostLineBytes) return text;
  constexpr std::string_view kCutMark = "…";
  constexpr std::size_t kMostFollowingBytes = 3;
  std::size_t end = ControlLog::kMostLineBytes - kCutMark.size();
  for (std::size_t back = 0; back < kMostFollowingBytes && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  std::string cut = text.substr(0, end);
  cut += kCutMark;
  return cut;
}

}  // namespace

void ControlLog::Post(LogLevel level, std::string text) noexcept {
  try {
    op::LogLine line{level, KeptText(text), std::chrono::system_clock::now()};
    std::scoped_lock guard(mutex);
    keptBytes += line.text.size();
    kept.push_back(std::move(line));
    while (kept.size() > mostKept || keptBytes > mostKeptBytes) {
      keptBytes -= kept.front().text.size();
      kept.pop_front();
      ++firstKept;
    }
  } catch (...) {
    // Out of memory: the API misses the line; the screen and the records still get it.
  }
  downstream.Post(level, std::move(text));
}

std::vector<NumberedLine> ControlLog::After(std::uint64_t after, std::size_t most) const {
  // A few lines at a time: the line's reader posts while a client copies thousands.
  constexpr std::size_t kLinesPerHold = 32;
  std::vector<NumberedLine> lines;
  // One past the largest number would be the first line again.
  if (after == std::numeric_limits<std::uint64_t>::max()) return lines;
  std::uint64_t next = after + 1;
  for (;;) {
    std::scoped_lock guard(mutex);
    const std::uint64_t last = firstKept + kept.size() - 1;
    next = std::max(next, firstKept);
    if (next > last || lines.size() >= most) return lines;
    for (std::size_t held = 0; next <= last && lines.size() < most && held < kLinesPerHold; ++next, ++held) {
      lines.push_back({next, kept[next - firstKept]});
    }
  }
}

std::uint64_t ControlLog::Last() const {
  std::scoped_lock guard(mutex);
  return firstKept + kept.size() - 1;
}

}  // namespace kpx::control
