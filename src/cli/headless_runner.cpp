#include "cli/headless_runner.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "cli/headless_platform.h"
#include "cli/image_command_runner.h"
#include "cli/repeat_filter_sink.h"
#include "cli/service_notice.h"
#include "records/recorded_session.h"
#include "records/run_records.h"
#include "records/stream_output.h"
#include "scenario/line_scenario.h"
#include "server/line_server.h"
#include "server/session_replay.h"

namespace kpx::cli {
namespace {

// Pings the service manager's watchdog from the serving loop at half the time-out it set: a loop
// that stops going round stops the pings, and the manager restarts the emulator.
class WatchdogPings {
 public:
  // Waits up to `limit` for the request to stop, pinging whenever a ping is due. True when the
  // request came.
  bool WaitForStop(StopRequest& stopRequest, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (pinging && now >= nextPing) {
        NotifyServiceManager("WATCHDOG=1");
        nextPing = now + every;
      }
      if (now >= end) return false;
      const auto until = pinging ? std::min(end, nextPing) : end;
      if (stopRequest.WaitUpTo(std::chrono::ceil<std::chrono::milliseconds>(until - now))) return true;
    }
  }

 private:
  static std::chrono::milliseconds HalfTimeout(std::chrono::microseconds timeout) {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 2));
  }

  const std::optional<std::chrono::microseconds> timeout = ServiceWatchdogTimeout();
  const bool pinging = timeout.has_value();
  const std::chrono::milliseconds every = HalfTimeout(timeout.value_or(std::chrono::microseconds::zero()));
  std::chrono::steady_clock::time_point nextPing;
};

// The line's state as the service manager shows it (`systemctl status`).
std::string LineState(const LineServer& server, bool servedBefore, const std::string& device) {
  if (server.IsOpen()) return "Линия обслуживается: " + device;
  if (servedBefore) return "Линия " + device + " потеряна, ожидание её возвращения";
  return "Ожидание порта " + device;
}

}  // namespace

int RunHeadless(const Options& options) {
  StopRequest stopRequest;

  std::string error;
  // Read whole before the capture of this run is made anew, which may be the same file.
  std::optional<std::vector<records::RecordedExchange>> replayed;
  if (options.replay) {
    replayed = records::ReadRecordedSession(*options.replay, error);
    if (!replayed) {
      std::fprintf(stderr, "option --replay: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  // Before the line: a record that cannot be made ends the run before anything else is touched.
  records::RunRecords runRecords;
  std::filesystem::path chosenFolder;
  if (const int status = OpenRunRecords(options, runRecords, chosenFolder, error); status != kExitDone) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return status;
  }
  std::optional<ServedLine> line = OpenServedLine(options, error);
  if (!line) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitPortUnusable;
  }
  const bool pseudoTerminal = !options.port && !options.serve;
  std::unique_ptr<op::LineSteering> steering;
  if (const int status =
          OpenSteering(options, pseudoTerminal ? std::optional(line->device) : std::nullopt, steering, error);
      status != kExitDone) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return status;
  }
  const std::optional<std::filesystem::path> folder = MakeDataFolder(chosenFolder, error);
  if (!folder) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitImagesUnusable;
  }

  records::StreamLogSink output(
      stdout, {}, records::StreamIsJournal(stdout) ? records::LinePrefix::SyslogPriority : records::LinePrefix::None);
  records::LogTee shown(output, runRecords);
  const records::ShownFaults faults(runRecords, shown);
  RepeatFilterSink log(steering ? steering->Tee(shown) : shown);
  // A scenario's report gives a broken expectation the log lines when it broke.
  scenario::RecentLines recent(log);
  LogSink& served = options.report ? static_cast<LogSink&>(recent) : log;
  std::optional<LineServer> server;
  try {
    server.emplace(*folder, served, std::move(line->backend));
  } catch (const MemoryUnavailable& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return kExitImagesUnusable;
  }

  int status = kExitDone;
  server->ServeInRealTime(options.realTime);
  server->RecordTraffic(runRecords.Capture());
  const std::size_t replayedRequests = replayed ? replayed->size() : 0;
  if (replayed) server->ReplayFrom(std::make_unique<SessionReplay>(std::move(*replayed), log));
  server->SimulateLine(LineFaults(options), options.pace);
  server->ServedDevice().SetSync(options.sync);
  std::optional<scenario::LineScenario> scenarioRun;
  if (options.scenario) {
    scenarioRun.emplace(*options.scenario, *server, served, options.report ? &recent : nullptr);
    if (!scenarioRun->Prepare(options.clock, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return kExitImagesUnusable;
    }
  } else {
    server->SetDeviceClock(options.clock);
  }
  // What is put on the line is the first log line, so that a failing run can be repeated from it.
  // A new pseudo-terminal's "PTY" line or a network line's "TCP" or "RFC2217" line goes before it,
  // and no request can come before that.
  const bool newTerminal = !options.port;
  if (!newTerminal) server->LogSimulation();
  server->OpenNamedPort(line->device);
  // No log line has come before it: opening a pseudo-terminal's master cannot fail for want of
  // the device, so "PTY" stays the first line of the output.
  if (!line->announce(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitPortUnusable;
  }
  if (newTerminal) server->LogSimulation();
  if (options.replay) {
    PostLog(log, LOG_OK, "Ответы из захвата %s, запросов: %s", records::PathText(*options.replay).c_str(),
            std::to_string(replayedRequests).c_str());
  }
  if (scenarioRun) scenarioRun->Begin(std::chrono::steady_clock::now());
  // After the line's first lines, which a peer waiting for the line reads first; the API's own
  // line says where it listens.
  std::unique_ptr<op::LineSteering::Session> steered;
  if (steering) steered = steering->Start(*server);
  bool servedBefore = server->IsOpen();
  std::string lineState = LineState(*server, servedBefore, line->device);
  // Ready as soon as the line is announced: a port still to come is waited for as a lost one is,
  // so that a service that starts before its adapter does not fail its start.
  NotifyServiceManager("READY=1\nSTATUS=" + lineState);
  WatchdogPings watchdog;
  // A scenario's time steps and its end are looked at this often; the images once a second.
  const auto tick = scenarioRun ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000);
  auto nextImageCheck = std::chrono::steady_clock::now();
  std::optional<scenario::Verdict::Ending> ending;
  for (;;) {
    if (!server->IsOpen() && options.noReconnect) {
      status = kExitPortUnusable;
      break;
    }
    if (watchdog.WaitForStop(stopRequest, tick)) break;
    if (scenarioRun) {
      const auto now = std::chrono::steady_clock::now();
      scenarioRun->Tick(now);
      if ((ending = scenarioRun->Ending(now))) break;
    }
    if (const auto now = std::chrono::steady_clock::now(); now < nextImageCheck) {
      continue;
    } else {
      nextImageCheck = now + std::chrono::seconds(1);
    }
    if (!server->CheckImages()) {
      std::fprintf(stderr, "%s\n%s\n", server->LostImage().c_str(), KPX_IMAGES_REQUIRED_TEXT);
      status = kExitImagesUnusable;
      break;
    }
    if (!server->IsOpen() && !options.noReconnect) {
      log.Reconnecting();
      server->OpenNamedPort(line->device);
    }
    servedBefore = servedBefore || server->IsOpen();
    if (std::string state = LineState(*server, servedBefore, line->device); state != lineState) {
      lineState = std::move(state);
      NotifyServiceManager("STATUS=" + lineState);
    }
  }
  // The verdict of a run that the line or the images ended is the verdict so far; their own
  // status tells the rest.
  if (scenarioRun) {
    const int verdict = scenarioRun->Finish(std::chrono::steady_clock::now(),
                                            ending.value_or(scenario::Verdict::Ending::Stopped), options.report, stdout);
    if (status == kExitDone) status = verdict;
  }
  NotifyServiceManager("STOPPING=1");
  // The API first: its requests use the line server.
  steered.reset();
  server->ClosePort();
  return status;
}

}  // namespace kpx::cli
