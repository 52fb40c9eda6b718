#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "operator/log_store.h"
#include "protocol/log_sink.h"

namespace kpx::control {

// One kept log line with its place in the run: lines are numbered from 1 in the order posted.
struct NumberedLine {
  std::uint64_t number;
  op::LogLine line;
};

// Keeps the run's latest log lines for the control API, and passes each on to `next` unchanged.
// A run of weeks under a busy controller logs far more than memory holds: the oldest lines go once
// `most` are kept or their texts hold more than `mostBytes`, and a client that asks for them gets
// the oldest still kept. A line longer than kMostLineBytes is kept cut, with "…" at its end: what
// a client changes may be told in megabytes, and a few such lines would otherwise hold the memory
// of the whole log.
//
// Threading: Post on any thread, never waiting for a reader longer than one copy of a line;
// After and Last on any thread.
class ControlLog : public LogSink {
 public:
  static constexpr std::size_t kMostKeptLines = 100'000;
  // Lines of a few hundred bytes, as nearly all are, reach kMostKeptLines first.
  static constexpr std::size_t kMostKeptBytes = 32 * 1024 * 1024;
  static constexpr std::size_t kMostLineBytes = 4096;

  explicit ControlLog(LogSink& next, std::size_t most = kMostKeptLines, std::size_t mostBytes = kMostKeptBytes)
      : downstream(next), mostKept(most), mostKeptBytes(mostBytes) {}

  void Post(LogLevel level, std::string text) noexcept override;
  // The lines numbered above `after` that are still kept, oldest first, at most `most` of them.
  std::vector<NumberedLine> After(std::uint64_t after, std::size_t most) const;
  // The number of the latest line; 0 before the first.
  std::uint64_t Last() const;

 private:
  LogSink& downstream;
  const std::size_t mostKept;
  const std::size_t mostKeptBytes;
  mutable std::mutex mutex;
  std::deque<op::LogLine> kept;  // guarded by mutex; the lines numbered from firstKept on
  std::uint64_t firstKept = 1;   // guarded by mutex
  std::size_t keptBytes = 0;     // guarded by mutex; of the kept lines' texts
};

}  // namespace kpx::control
