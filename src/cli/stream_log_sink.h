#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/log_sink.h"

namespace kpx::cli {

// One log line as text: local time with milliseconds, the level's name and the text, with line
// breaks escaped so that every line stays one line of output.
std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level, const std::string& text);

// Writes log lines to a stream on a thread of its own, so that the thread that logs (the serial
// reader, in the middle of a frame) never waits for a slow terminal or pipe.
//
// Threading: Post may be called on any thread. The destructor writes every line posted before
// it, then stops the writer thread.
class StreamLogSink : public LogSink {
 public:
  explicit StreamLogSink(std::FILE* stream);
  StreamLogSink(const StreamLogSink&) = delete;
  StreamLogSink& operator=(const StreamLogSink&) = delete;
  ~StreamLogSink() override;

  void Post(LogLevel level, std::string text) noexcept override;

 private:
  struct Line {
    std::chrono::system_clock::time_point when;
    LogLevel level;
    std::string text;
  };

  void WriteLines();

  std::FILE* stream;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Line> pending;
  bool stopping = false;
  std::thread writer;
};

}  // namespace kpx::cli
