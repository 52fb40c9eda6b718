#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/log_sink.h"
#include "records/batch_writer.h"

namespace kpx::records {

// Log lines as text: local time with milliseconds, the level's name and the text, with line
// breaks escaped so that every line stays one line of output.
class LogLineFormatter {
 public:
  void Append(std::string& out, std::chrono::system_clock::time_point when, LogLevel level, std::string_view text);
  // A line of the same shape whose second field is not a level: the start of a run.
  void Append(std::string& out, std::chrono::system_clock::time_point when, std::string_view label,
              std::string_view text);

 private:
  std::time_t stampSecond = 0;
  std::string stamp;
};

std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level, std::string_view text);

// What goes before each line: nothing, or the line's syslog priority as the system journal reads
// it from a service's output ("<3>" for FAULT and ERROR, "<6>" for the others), so that the
// journal can be asked for the errors alone.
enum class LinePrefix { None, SyslogPriority };

// Writes log lines to a stream on a thread of its own, so that the thread that logs (the serial
// reader, in the middle of a frame) never waits for a slow terminal, pipe or disk. Lines are
// written in batches at most every few tens of milliseconds: on a busy line the serving thread
// then wakes the writer once per batch instead of once per line. When the output stops taking
// lines, the queue stops growing at 100,000 lines and a count of the dropped ones follows later;
// when the sink ends, the last lines get two seconds to go out.
//
// Threading: Post may be called on any thread. The destructor writes every line posted before
// it, then stops the writer thread. `onRefused` runs on the writer thread.
class StreamLogSink : public LogSink {
 public:
  // A stream that refuses a write (a full disk) is told once to `onRefused`, with the system's
  // reason, and written no more. Without it, the sink goes on trying: standard output whose
  // reader has gone has no one to tell.
  explicit StreamLogSink(std::FILE* stream, std::function<void(const std::string& reason)> onRefused = {},
                         LinePrefix prefix = LinePrefix::None);
  StreamLogSink(const StreamLogSink&) = delete;
  StreamLogSink& operator=(const StreamLogSink&) = delete;
  ~StreamLogSink() override;

  void Post(LogLevel level, std::string text) noexcept override;
  // A line stamped by the caller, which shows the same line elsewhere with the same time.
  void PostAt(std::chrono::system_clock::time_point when, LogLevel level, std::string text) noexcept;

 private:
  struct Line {
    std::chrono::system_clock::time_point when;
    LogLevel level;
    std::string text;
  };

  bool WriteLines(std::deque<Line>& batch, std::uint64_t dropped);
  void AppendLine(std::chrono::system_clock::time_point when, LogLevel level, std::string_view text);

  std::FILE* stream;
  std::function<void(const std::string&)> onRefused;
  LinePrefix prefix;
  LogLineFormatter formatter;  // writer thread only
  std::string batchText;       // writer thread only
  // Last: the writer thread uses everything above.
  BatchWriter<std::deque<Line>, std::uint64_t> writer;
};

}  // namespace kpx::records
