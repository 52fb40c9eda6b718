#include "control/control_log.h"

#include <algorithm>
#include <chrono>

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
  std::vector<NumberedLine> lines;
  std::scoped_lock guard(mutex);
  const std::uint64_t last = firstKept + kept.size() - 1;
  for (std::uint64_t number = std::max(after + 1, firstKept); number <= last && lines.size() < most; ++number) {
    lines.push_back({number, kept[number - firstKept]});
  }
  return lines;
}

std::uint64_t ControlLog::Last() const {
  std::scoped_lock guard(mutex);
  return firstKept + kept.size() - 1;
}

}  // namespace kpx::control
