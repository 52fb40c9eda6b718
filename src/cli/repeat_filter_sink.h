#pragma once

#include <mutex>
#include <string>

#include "protocol/log_sink.h"

namespace kpx::cli {

// While the line is being re-established, each attempt may report the same fault again: the
// port still cannot be opened, or it opens and fails at once in the same way every time (as
// some drivers do). Those repeats are dropped, so the log shows a fault once until a line that
// is not a fault shows the line served again.
class RepeatFilterSink : public LogSink {
 public:
  explicit RepeatFilterSink(LogSink& downstream) : next(downstream) {}

  // The line was lost and is about to be tried again.
  void Reconnecting();
  void Post(LogLevel level, std::string text) noexcept override;

 private:
  LogSink& next;
  std::mutex mutex;
  bool reconnecting = false;
  std::string lastFault;
};

}  // namespace kpx::cli
