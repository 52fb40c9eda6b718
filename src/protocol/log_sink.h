#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#if defined(__GNUC__)
#define KPX_PRINTF_FORMAT(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#else
#define KPX_PRINTF_FORMAT(format_index, first_arg)
#endif

namespace kpx {

// The level of a log line; the window also uses it as the index of the line's icon.
enum LogLevel : std::int32_t {
  LOG_COMMAND = 0,  // a request was received
  LOG_OK = 1,       // it succeeded and a positive reply was sent
  LOG_ERROR = 2,    // it failed and an error reply was sent
  LOG_FAULT = 3,    // a protocol or port fault
};

// Where the engine's log lines go: the window's queue, or standard output without a window.
//
// Threading: Post is called on whichever thread logs, usually the serial reader thread in the
// middle of a frame, so it must hand the line over and return at once; it never waits for the
// consumer. Lines posted by one thread are shown in the order posted.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Post(LogLevel level, std::string text) noexcept = 0;
};

// Formats a line printf-style, of any length, and hands it to `sink`.
void PostLog(LogSink& sink, LogLevel level, const char* format, ...) KPX_PRINTF_FORMAT(3, 4);
void PostLogV(LogSink& sink, LogLevel level, const char* format, va_list args) KPX_PRINTF_FORMAT(3, 0);

}  // namespace kpx
