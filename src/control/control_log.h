#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "operator/log_store.h"
#include "protocol/log_sink.h"

namespace kpx::control {

// One kept log line with its place in the run: lines are numbered from 1 in the order posted.
struct NumberedLine {
  std::uint64_t number;
  op::LogLine line;
};

// Keeps every log line of the run for the control API, and passes each on to `next` unchanged.
//
// Threading: Post on any thread, never waiting for a reader longer than one copy of a line;
// After on any thread.
class ControlLog : public LogSink {
 public:
  explicit ControlLog(LogSink& next) : downstream(next) {}

  void Post(LogLevel level, std::string text) noexcept override;
  // The lines numbered above `after`, oldest first, at most `most` of them.
  std::vector<NumberedLine> After(std::uint64_t after, std::size_t most) const;

 private:
  LogSink& downstream;
  mutable std::mutex mutex;
  op::LogStore kept;  // guarded by mutex
};

}  // namespace kpx::control
