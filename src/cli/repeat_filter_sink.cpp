#include "cli/repeat_filter_sink.h"

namespace kpx::cli {

void RepeatFilterSink::SetRetrying(bool value) {
  std::scoped_lock guard(mutex);
  retrying = value;
}

void RepeatFilterSink::Post(LogLevel level, std::string text) noexcept {
  {
    std::scoped_lock guard(mutex);
    if (level != LOG_FAULT) {
      lastFault.clear();
    } else if (retrying && text == lastFault) {
      return;
    } else {
      try {
        lastFault = text;
      } catch (...) {
        lastFault.clear();
      }
    }
  }
  next.Post(level, std::move(text));
}

}  // namespace kpx::cli
