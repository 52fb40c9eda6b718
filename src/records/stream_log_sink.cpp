#include "records/stream_log_sink.h"

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "records/stream_output.h"

namespace kpx::records {
namespace {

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

StreamLogSink::StreamLogSink(std::FILE* output, std::function<void(const std::string& reason)> refusal,
                             LinePrefix linePrefix)
    : stream(output),
      onRefused(std::move(refusal)),
      prefix(linePrefix),
      writer([this](std::deque<Line>& batch, std::uint64_t dropped) { return WriteLines(batch, dropped); }) {}

StreamLogSink::~StreamLogSink() = default;

void StreamLogSink::Post(LogLevel level, std::string text) noexcept {
  PostAt(std::chrono::system_clock::now(), level, std::move(text));
}

void StreamLogSink::PostAt(std::chrono::system_clock::time_point when, LogLevel level, std::string line) noexcept {
  try {
    writer.Queue([&](std::deque<Line>& pending, std::uint64_t& dropped) {
      if (pending.size() >= kMaxPendingLines) {
        ++dropped;
        return;
      }
      pending.push_back({when, level, std::move(line)});
    });
  } catch (...) {
    // Out of memory: losing one line is better than stopping the thread that serves the line.
  }
}

bool StreamLogSink::WriteLines(std::deque<Line>& batch, std::uint64_t dropped) {
  batchText.clear();
  for (const Line& line : batch) AppendLine(line.when, line.level, line.text);
  if (dropped > 0) {
    AppendLine(std::chrono::system_clock::now(), LOG_FAULT,
               "Пропущено строк журнала: " + std::to_string(dropped) + " (вывод не успевает их принимать)");
  }
  std::fflush(stream);  // whatever went through stdio before, such as the first line
  std::string reason;
  if (WriteLinesToStream(stream, batchText, [this] { return writer.Stopping(); }, reason) || !onRefused) return true;
  onRefused(reason);
  return false;
}

void StreamLogSink::AppendLine(std::chrono::system_clock::time_point when, LogLevel level, std::string_view text) {
  if (prefix == LinePrefix::SyslogPriority) batchText += level == LOG_FAULT || level == LOG_ERROR ? "<3>" : "<6>";
  formatter.Append(batchText, when, level, text);
}

}  // namespace kpx::records
