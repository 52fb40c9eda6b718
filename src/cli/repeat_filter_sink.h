#pragma once

#include <mutex>
#include <string>

#include "protocol/log_sink.h"

namespace kpx::cli {

// While the line is being re-established, each attempt reports the same fault again: those
// repeats are dropped, so the log shows a fault once until something else happens.
class RepeatFilterSink : public LogSink {
 public:
  explicit RepeatFilterSink(LogSink& downstream) : next(downstream) {}

  void SetRetrying(bool retrying);
  void Post(LogLevel level, std::string text) noexcept override;

 private:
  LogSink& next;
  std::mutex mutex;
  bool retrying = false;
  std::string lastFault;
};

}  // namespace kpx::cli
