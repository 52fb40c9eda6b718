/*
 * Sets up the run's optional log file and traffic capture, and routes log lines and faults to
 * them; the messages for the user are in Russian. RecordsSpareFiles is checked before opening:
 * neither record may land on a kept memory-image file, and the two may not land on each other.
 * Open appends a START line to the log, wraps its stream in a StreamLogSink and creates the
 * capture. Faults from either go to the log set through TellFaultsTo, or else to standard error.
 * LogTee copies each shown line into the log file with the same time stamp.
 */
#include "records/run_records.h"

#include <chrono>
#include <cstdio>

#include "records/stream_output.h"

namespace kpx::records {
namespace {

constexpr const char* kLogFile = "файл журнала";
constexpr const char* kCaptureFile = "файл захвата";

std::string CannotOpen(const char* record, const std::filesystem::path& path, const std::string& reason) {
  return std::string("Невозможно открыть ") + record + " '" + PathText(path) + "': " + reason;
}

}  // namespace

// File identities are compared rather than paths, so links and other spellings that reach the same
// file are caught. An image whose identity cannot be found is skipped.
bool RecordsSpareFiles(const RecordPaths& paths, const std::vector<std::filesystem::path>& kept, std::string& error) {
  const std::optional<FileIdentity> log = paths.log ? IdentifyFile(*paths.log) : std::nullopt;
  const std::optional<FileIdentity> capture = paths.capture ? IdentifyFile(*paths.capture) : std::nullopt;
  for (const std::filesystem::path& image : kept) {
    const std::optional<FileIdentity> identity = IdentifyFile(image);
    if (!identity) continue;
    const std::string why =
        "это файл образа памяти '" + PathText(image) + "', запись в него испортила бы память устройства";
    if (log == identity) {
      error = CannotOpen(kLogFile, *paths.log, why);
      return false;
    }
    if (capture == identity) {
      error = CannotOpen(kCaptureFile, *paths.capture, why);
      return false;
    }
  }
  // `log &&` keeps two missing identities, which compare equal as empty optionals, from counting
  // as the same file.
  if (log && log == capture) {
    error =
        CannotOpen(kCaptureFile, *paths.capture,
                   "это и " + std::string(kLogFile) + " '" + PathText(*paths.log) + "', они испортили бы друг друга");
    return false;
  }
  return true;
}

bool RunRecords::Open(const RecordPaths& paths, const std::string& startText, std::string& error) {
  if (paths.log) {
    std::string reason;
    logStream = OpenRecordFile(*paths.log, FileMode::Append, reason);
    if (logStream) {
      std::string start;
      LogLineFormatter().Append(start, std::chrono::system_clock::now(), "START", startText);
      // A log that cannot take its first line is closed and reported as impossible to open, with
      // the write's reason.
      if (!WriteLinesToStream(logStream.get(), start, kAtOnce, reason)) logStream.reset();
    }
    if (!logStream) {
      error = CannotOpen(kLogFile, *paths.log, reason);
      return false;
    }
    // The refusal callback passes true so that Fault does not post the message back into the log
    // file that just refused.
    logFile = std::make_unique<StreamLogSink>(
        logStream.get(), [this, name = PathText(*paths.log)](const std::string& refusal) {
          Fault("Журнал больше не записывается в файл " + name + ": " + refusal, true);
        });
  }
  if (paths.capture) {
    capture = TrafficCapture::Create(
        *paths.capture, [this](const std::string& fault) { Fault(fault, false); }, error);
    // A log file opened above stays open when the capture fails; `error` was handed to Create.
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

// Under faultLock, so faults from the log and from the capture do not interleave and faultLog
// cannot change during a post. Without a fault log, the text goes to standard error and, for
// capture faults only, into the log file as well.
void RunRecords::Fault(const std::string& text, bool fromLogFile) {
  std::scoped_lock guard(faultLock);
  if (faultLog != nullptr) {
    faultLog->Post(LOG_FAULT, text);
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!fromLogFile) Post(LOG_FAULT, text);
}

// Takes the text by reference and copies it only when a log file exists, so LogTee can still move
// the original to the screen afterwards.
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
  // One time stamp for both, so the file and the screen show the same time for a line.
  const auto when = std::chrono::system_clock::now();
  records.PostCopy(when, level, text);
  shown.PostAt(when, level, std::move(text));
}

// Rebuilds the arguments as a shell would read them back. Arguments made only of plain characters
// go bare; others go in single quotes, with each quote inside written as '\''. An empty argument
// becomes '', and it's becomes 'it'\''s'.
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
