/*
 * Drops a fault equal to the last one while reconnecting; any non-fault line clears that state and
 * passes on.
 */
#include "cli/repeat_filter_sink.h"

namespace kpx::cli {

void RepeatFilterSink::Reconnecting() {
  std::scoped_lock guard(mutex);
  reconnecting = true;
}

void RepeatFilterSink::Post(LogLevel level, std::string text) noexcept {
  {
    std::scoped_lock guard(mutex);
    if (level != LOG_FAULT) {
      reconnecting = false;
      lastFault.clear();
    } else if (reconnecting && text == lastFault) {
      return;
    } else {
      // If copying the text throws, the next fault is never taken for a repeat.
      try {
        lastFault = text;
      } catch (...) {
        lastFault.clear();
      }
    }
  }
  // Posted after the lock is released, so the downstream sink runs without holding it.
  next.Post(level, std::move(text));
}

}  // namespace kpx::cli
