#include "control/control_log.h"

#include <algorithm>
#include <chrono>

namespace kpx::control {

void ControlLog::Post(LogLevel level, std::string text) noexcept {
  try {
    const std::vector<op::LogLine> line{{level, text, std::chrono::system_clock::now()}};
    std::scoped_lock guard(mutex);
    kept.Append(line);
  } catch (...) {
    // Out of memory: the API misses the line; the screen and the records still get it.
  }
  downstream.Post(level, std::move(text));
}

std::vector<NumberedLine> ControlLog::After(std::uint64_t after, std::size_t most) const {
  std::vector<NumberedLine> lines;
  std::scoped_lock guard(mutex);
  const std::uint64_t size = kept.Size();
  for (std::uint64_t number = after + 1; number <= size && lines.size() < most; ++number) {
    const std::size_t index = number - 1;
    lines.push_back({number, {kept.Level(index), std::string(kept.Text(index)), kept.Time(index)}});
  }
  return lines;
}

}  // namespace kpx::control
