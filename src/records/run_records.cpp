#include "records/run_records.h"

#include <chrono>
#include <cstdio>

#include "records/stream_output.h"

namespace kpx::records {

bool RunRecords::Open(const RecordPaths& paths, const std::string& startText, std::string& error) {
  if (paths.log) {
    std::string reason;
    logStream = OpenRecordFile(*paths.log, FileMode::Append, reason);
    if (logStream) {
      std::string start;
      LogLineFormatter().Append(start, std::chrono::system_clock::now(), "START", startText);
      if (!WriteToStream(logStream.get(), start, kAtOnce, reason)) logStream.reset();
    }
    if (!logStream) {
      error = "Невозможно открыть файл журнала '" + PathText(*paths.log) + "': " + reason;
      return false;
    }
    logFile = std::make_unique<StreamLogSink>(
        logStream.get(), [this, name = PathText(*paths.log)](const std::string& refusal) {
          Fault("Журнал больше не записывается в файл " + name + ": " + refusal, true);
        });
  }
  if (paths.capture) {
    capture = TrafficCapture::Create(
        *paths.capture, [this](const std::string& fault) { Fault(fault, false); }, error);
    if (!capture) return false;
  }
  return true;
}

void RunRecords::Post(LogLevel level, std::string text) noexcept {
  if (logFile) logFile->Post(level, std::move(text));
}

void RunRecords::TellFaultsTo(LogSink* log) {
  std::scoped_lock guard(faultLock);
  faultLog = log;
}

void RunRecords::Fault(const std::string& text, bool fromLogFile) {
  std::scoped_lock guard(faultLock);
  if (faultLog != nullptr) {
    faultLog->Post(LOG_FAULT, text);
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!fromLogFile) Post(LOG_FAULT, text);
}

void RunRecords::PostCopy(std::chrono::system_clock::time_point when, LogLevel level,
                          const std::string& text) noexcept {
  if (!logFile) return;
  try {
    logFile->PostAt(when, level, text);
  } catch (...) {
    // Out of memory for the copy: the file misses a line that the screen shows.
  }
}

void LogTee::Post(LogLevel level, std::string text) noexcept {
  const auto when = std::chrono::system_clock::now();
  records.PostCopy(when, level, text);
  shown.PostAt(when, level, std::move(text));
}

std::string QuotedArguments(int argc, char* const argv[]) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!line.empty()) line += ' ';
    constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./_-";
    const bool plain = !argument.empty() && argument.find_first_not_of(kPlain) == std::string_view::npos;
    if (plain) {
      line += argument;
      continue;
    }
    line += '\'';
    for (const char c : argument) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

}  // namespace kpx::records
