#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/log_sink.h"
#include "records/run_records.h"

namespace kpx::op {

struct LogLine {
  LogLevel level;
  std::string text;
  std::chrono::system_clock::time_point when;
};

// Log lines on their way from any thread to the window's thread. Post only queues and never
// waits for the window; the window takes the lines in batches. With the run's records, every line
// also goes to their log file, and what goes wrong with the records shows here as a fault.
//
// Threading: Post on any thread; Take on the window's thread. `onFirstWaiting` is called by
// Post, outside the lock, when a line arrives at an empty queue: a window that is woken by
// messages posts itself one there, one for a whole batch.
class LogQueue : public LogSink {
 public:
  explicit LogQueue(std::function<void()> onFirstWaiting = {}, records::RunRecords* runRecords = nullptr);
  ~LogQueue() override;
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  void Post(LogLevel level, std::string text) noexcept override;
  std::vector<LogLine> Take();

 private:
  std::function<void()> notify;
  records::RunRecords* records;
  std::mutex mutex;
  std::vector<LogLine> pending;
};

// The event log's lines, kept compactly for runs of days: the texts of all lines back to back in
// one UTF-8 buffer, and an end offset, a level and an arrival time per line. A window makes a
// string of its own only for the rows it draws.
//
// Threading: the window's thread only.
class LogStore {
 public:
  void Append(const std::vector<LogLine>& lines);

  std::size_t Size() const { return ends.size(); }
  std::string_view Text(std::size_t line) const;
  LogLevel Level(std::size_t line) const { return static_cast<LogLevel>(levels[line]); }
  std::chrono::system_clock::time_point Time(std::size_t line) const { return times[line]; }

 private:
  std::string texts;
  std::vector<std::uint64_t> ends;
  std::vector<std::uint8_t> levels;
  std::vector<std::chrono::system_clock::time_point> times;
};

}  // namespace kpx::op
