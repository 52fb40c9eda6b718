#include "control/control_log.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace kpx::control {

void ControlLog::Post(LogLevel level, std::string text) noexcept {
  try {
    op::LogLine line{level, text, std::chrono::system_clock::now()};
    std::scoped_lock guard(mutex);
    kept.push_back(std::move(line));
    if (kept.size() > mostKept) {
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
