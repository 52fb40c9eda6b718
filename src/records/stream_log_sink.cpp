#include "records/stream_log_sink.h"

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "records/stream_output.h"

namespace kpx::records {
namespace {

constexpr auto kBatchPause = std::chrono::milliseconds(20);
// Lines waiting for a reader of the output that has stopped reading; beyond this they are counted
// and dropped, so that the emulator's memory stays bounded however long it runs.
constexpr std::size_t kMaxPendingLines = 100'000;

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

void LogLineFormatter::Append(std::string& out, std::chrono::system_clock::time_point when, LogLevel level,
                              std::string_view text) {
  Append(out, when, LevelName(level), text);
}

void LogLineFormatter::Append(std::string& out, std::chrono::system_clock::time_point when, std::string_view label,
                              std::string_view text) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // The calendar part changes once a second; working it out per line would cost the writer more
  // than all the rest of the line.
  if (seconds != stampSecond || stamp.empty()) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[40];
    stamp.assign(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local));
    stampSecond = seconds;
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  out += stamp;
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += ' ';
  out += label;
  out += ' ';
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += '\n';
}

std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level, std::string_view text) {
  std::string line;
  LogLineFormatter().Append(line, when, level, text);
  return line;
}

StreamLogSink::StreamLogSink(std::FILE* output, std::function<void(const std::string& reason)> refusal)
    : stream(output), onRefused(std::move(refusal)), writer([this] { WriteLines(); }) {}

StreamLogSink::~StreamLogSink() {
  {
    std::scoped_lock guard(mutex);
    stopping = true;
  }
  wake.notify_one();
  writer.join();
}

void StreamLogSink::Post(LogLevel level, std::string text) noexcept {
  PostAt(std::chrono::system_clock::now(), level, std::move(text));
}

void StreamLogSink::PostAt(std::chrono::system_clock::time_point when, LogLevel level, std::string text) noexcept {
  try {
    bool wakeWriter;
    {
      std::scoped_lock guard(mutex);
      if (pending.size() >= kMaxPendingLines) {
        ++dropped;
        return;
      }
      pending.push_back({when, level, std::move(text)});
      wakeWriter = writerIdle && pending.size() == 1;
    }
    if (wakeWriter) wake.notify_one();
  } catch (...) {
    // Out of memory: losing one line is better than stopping the thread that serves the line.
  }
}

bool StreamLogSink::Stopping() {
  std::scoped_lock guard(mutex);
  return stopping;
}

void StreamLogSink::WriteOut(const std::string& text) {
  if (refused) return;
  std::fflush(stream);  // whatever went through stdio before, such as the first line
  std::string reason;
  const auto ending = [this] { return Stopping(); };
  if (WriteLinesToStream(stream, text, ending, reason) || !onRefused) return;
  refused = true;
  onRefused(reason);
}

void StreamLogSink::WriteLines() {
  LogLineFormatter formatter;
  std::string text;
  std::unique_lock guard(mutex);
  for (;;) {
    writerIdle = true;
    wake.wait(guard, [this] { return stopping || !pending.empty(); });
    writerIdle = false;
    if (pending.empty()) return;
    std::deque<Line> batch;
    batch.swap(pending);
    const std::uint64_t lost = std::exchange(dropped, 0);
    guard.unlock();
    text.clear();
    for (const Line& line : batch) formatter.Append(text, line.when, line.level, line.text);
    if (lost > 0) {
      formatter.Append(text, std::chrono::system_clock::now(), LOG_FAULT,
                       "Пропущено строк журнала: " + std::to_string(lost) + " (вывод не успевает их принимать)");
    }
    WriteOut(text);
    guard.lock();
    wake.wait_for(guard, kBatchPause, [this] { return stopping; });
  }
}

}  // namespace kpx::records
