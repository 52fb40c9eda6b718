#include "protocol/log_sink.h"

#include <array>
#include <cstdio>

namespace kpx {

void PostLogV(LogSink& sink, LogLevel level, const char* format, va_list args) {
  // Nearly every line fits the stack buffer; a longer one is formatted again at its full length.
  std::array<char, 256> buffer;
  va_list retry;
  va_copy(retry, args);
  const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  std::string text;
  if (needed > 0 && static_cast<std::size_t>(needed) < buffer.size()) {
    text.assign(buffer.data(), static_cast<std::size_t>(needed));
  } else if (needed > 0) {
    text.resize(static_cast<std::size_t>(needed));
    std::vsnprintf(text.data(), text.size() + 1, format, retry);
  }
  va_end(retry);
  sink.Post(level, std::move(text));
}

void PostLog(LogSink& sink, LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PostLogV(sink, level, format, args);
  va_end(args);
}

}  // namespace kpx
