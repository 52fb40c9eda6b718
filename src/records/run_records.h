#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/log_sink.h"
#include "records/record_file.h"
#include "records/stream_log_sink.h"
#include "records/traffic_capture.h"

// What a run leaves behind for whoever looks into it later: the log in a file, the line's raw
// traffic in a capture.
namespace kpx::records {

struct RecordPaths {
  std::optional<std::filesystem::path> log;      // every log line, appended
  std::optional<std::filesystem::path> capture;  // the raw traffic, made anew
};

// Refuses, with a message that names both files, a record that would be written into one of
// `kept` (the memory image files) or into the other record. Compared as files, not as names: a
// link to one or a second name of it is the file itself. To be asked before either record is
// opened, since opening the capture makes its file anew.
bool RecordsSpareFiles(const RecordPaths& paths, const std::vector<std::filesystem::path>& kept, std::string& error);

// The records of one run that the operator asked for, opened before the line is served and kept
// until serving has ended. Their own troubles (a file that stops taking writes, traffic that the
// disk cannot keep up with) are told as faults to the log that the operator watches, which passes
// its lines back here as any others; while none is set they go to standard error and the log file.
//
// Threading: Post, the capture's Record and TellFaultsTo on any thread.
class RunRecords : public LogSink {
 public:
  RunRecords() = default;
  RunRecords(const RunRecords&) = delete;
  RunRecords& operator=(const RunRecords&) = delete;
  ~RunRecords() override = default;

  // Opens the files; the log file's part of this run begins with a START line of `startText`.
  // False with a message naming the file that cannot be used.
  bool Open(const RecordPaths& paths, const std::string& startText, std::string& error);

  // Into the log file, when there is one.
  void Post(LogLevel level, std::string text) noexcept override;
  // The same for a line that is also shown elsewhere, stamped there: copied only when there is a
  // log file.
  void PostCopy(std::chrono::system_clock::time_point when, LogLevel level, const std::string& text) noexcept;
  // Null without a capture.
  serial::TrafficRecorder* Capture() const { return capture.get(); }

  // Where the faults are told from now on; null for none. Returns once a fault being told to the
  // log set before is done.
  void TellFaultsTo(LogSink* log);

 private:
  void Fault(const std::string& text, bool fromLogFile);

  // In this order: the capture ends first, so that what it tells at its end still finds the log
  // file, and the log's stream outlives its writer.
  std::mutex faultLock;
  LogSink* faultLog = nullptr;
  FilePtr logStream;
  std::unique_ptr<StreamLogSink> logFile;
  std::unique_ptr<TrafficCapture> capture;
};

// The records' faults shown in `log` for as long as this lives.
class ShownFaults {
 public:
  ShownFaults(RunRecords& runRecords, LogSink& log) : records(runRecords) { records.TellFaultsTo(&log); }
  ~ShownFaults() { records.TellFaultsTo(nullptr); }
  ShownFaults(const ShownFaults&) = delete;
  ShownFaults& operator=(const ShownFaults&) = delete;

 private:
  RunRecords& records;
};

// Each line to the log on screen and to the records, with the same time.
class LogTee : public LogSink {
 public:
  LogTee(StreamLogSink& screen, RunRecords& runRecords) : shown(screen), records(runRecords) {}
  void Post(LogLevel level, std::string text) noexcept override;

 private:
  StreamLogSink& shown;
  RunRecords& records;
};

// The arguments after the program's name as a shell would take them back: each one that holds
// anything but plain characters in single quotes.
std::string QuotedArguments(int argc, char* const argv[]);

}  // namespace kpx::records
