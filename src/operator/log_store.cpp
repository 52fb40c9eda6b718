/*
 * Carries log lines from any thread to the window. LogQueue gathers them under a mutex and Take
 * hands over the whole batch. LogStore then appends each batch to packed arrays, where a line's
 * text runs from the previous line's end offset to its own.
 */
#include "operator/log_store.h"

namespace kpx::op {

LogQueue::LogQueue(std::function<void()> onFirstWaiting, records::RunRecords* runRecords)
    : notify(std::move(onFirstWaiting)), records(runRecords) {
  // The destructor clears this registration again, so faults reach the records' sink only while
  // this queue exists.
  if (records != nullptr) records->TellFaultsTo(this);
}

LogQueue::~LogQueue() {
  if (records != nullptr) records->TellFaultsTo(nullptr);
}

void LogQueue::Post(LogLevel level, std::string text) noexcept {
  const auto when = std::chrono::system_clock::now();
  // The records get their copy first, outside the lock, so they keep the line even when queuing it
  // fails.
  if (records != nullptr) records->PostCopy(when, level, text);
  bool first = false;
  try {
    std::scoped_lock guard(mutex);
    pending.push_back({level, std::move(text), when});
    // Only the step from empty to one line notifies, so a burst of posts before the next Take
    // wakes the window once.
    first = pending.size() == 1;
  } catch (...) {
    // Out of memory: this one line is lost, as a failed post would lose it.
    return;
  }
  if (first && notify) notify();
}

std::vector<LogLine> LogQueue::Take() {
  std::scoped_lock guard(mutex);
  // The queue is left empty, so the next Post notifies again.
  return std::exchange(pending, {});
}

void LogStore::Append(const std::vector<LogLine>& lines) {
  for (const LogLine& line : lines) {
    texts += line.text;
    ends.push_back(texts.size());
    levels.push_back(static_cast<std::uint8_t>(line.level));
    times.push_back(line.when);
  }
}

std::string_view LogStore::Text(std::size_t line) const {
  // Index 0 starts at 0. For texts "abcde" with ends {2, 5}, index 1 begins at 2 with length 3 and
  // gives "cde".
  const std::uint64_t begin = line == 0 ? 0 : ends[line - 1];
  return std::string_view(texts).substr(begin, ends[line] - begin);
}

}  // namespace kpx::op
