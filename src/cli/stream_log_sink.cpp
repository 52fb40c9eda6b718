/*
 * Formats log lines and writes them on a background thread. Post only queues a timestamped line
 * under the mutex and wakes the writer. The writer swaps out the whole queue, then formats, writes
 * and flushes it with the lock released. The destructor sets stopping and joins, and the writer
 * empties the queue before it returns.
 */
#include "cli/stream_log_sink.h"

#include <ctime>

namespace kpx::cli {
namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LOG_COMMAND: return "COMMAND";
    case LOG_OK: return "OK";
    case LOG_ERROR: return "ERROR";
    case LOG_FAULT: return "FAULT";
  }
  return "?";
}

}  // namespace

std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level, const std::string& text) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // This is the milliseconds within the second: 1'700'000'000'123 ms after the epoch gives 123.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  // localtime_r is used rather than localtime, which shares one static result, because this runs
  // on the writer thread.
  localtime_r(&seconds, &local);
  char stamp[40];
  const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp, stampLength);
  char fraction[8];
  // Padded to three digits, so 7 ms gives ".007 ".
  std::snprintf(fraction, sizeof fraction, ".%03d ", static_cast<int>(millis));
  line += fraction;
  line += LevelName(level);
  line += ' ';
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

// writer is the last member declared, so its thread starts only after the mutex, queue and flag it
// uses are constructed.
StreamLogSink::StreamLogSink(std::FILE* output) : stream(output), writer([this] { WriteLines(); }) {}

StreamLogSink::~StreamLogSink() {
  {
    std::scoped_lock guard(mutex);
    stopping = true;
  }
  wake.notify_one();
  writer.join();
}

void StreamLogSink::Post(LogLevel level, std::string text) noexcept {
  try {
    {
      std::scoped_lock guard(mutex);
      pending.push_back({std::chrono::system_clock::now(), level, std::move(text)});
    }
    wake.notify_one();
  } catch (...) {
    // Out of memory: losing one line is better than stopping the thread that serves the line.
  }
}

void StreamLogSink::WriteLines() {
  std::unique_lock guard(mutex);
  for (;;) {
    wake.wait(guard, [this] { return stopping || !pending.empty(); });
    // The queue can be empty here only once stopping is set, so every line posted before the
    // destructor is written first.
    if (pending.empty()) return;
    std::deque<Line> batch;
    // Swapping empties pending under the lock, so Post can queue new lines while this batch is
    // written.
    batch.swap(pending);
    guard.unlock();
    for (const Line& line : batch) {
      const std::string formatted = FormatLogLine(line.when, line.level, line.text);
      std::fwrite(formatted.data(), 1, formatted.size(), stream);
    }
    std::fflush(stream);
    guard.lock();
  }
}

}  // namespace kpx::cli
