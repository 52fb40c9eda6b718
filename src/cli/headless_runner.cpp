#include "cli/headless_runner.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "cli/headless_platform.h"
#include "cli/image_command_runner.h"
#include "cli/repeat_filter_sink.h"
#include "server/line_server.h"
#include "records/run_records.h"

namespace kpx::cli {
int RunHeadless(const Options& options) {
  StopRequest stopRequest;

  std::string error;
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

  records::StreamLogSink output(stdout);
  records::LogTee shown(output, runRecords);
  const records::ShownFaults faults(runRecords, shown);
  RepeatFilterSink log(steering ? steering->Tee(shown) : shown);
  std::optional<LineServer> server;
  try {
    server.emplace(*folder, log, std::move(line->backend));
  } catch (const MemoryUnavailable& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return kExitImagesUnusable;
  }

  int status = kExitDone;
  server->ServeInRealTime(options.realTime);
  server->RecordTraffic(runRecords.Capture());
  server->SimulateLine(LineFaults(options), options.pace);
  server->SetDeviceClock(options.clock);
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
  // After the line's first lines, which a peer waiting for the line reads first; the API's own
  // line says where it listens.
  std::unique_ptr<op::LineSteering::Session> steered;
  if (steering) steered = steering->Start(*server);
  for (;;) {
    if (!server->IsOpen() && options.noReconnect) {
      status = kExitPortUnusable;
      break;
    }
    if (stopRequest.WaitUpTo(std::chrono::seconds(1))) break;
    if (!server->CheckImages()) {
      std::fprintf(stderr, "%s\n%s\n", server->LostImage().c_str(), KPX_IMAGES_REQUIRED_TEXT);
      status = kExitImagesUnusable;
      break;
    }
    if (!server->IsOpen() && !options.noReconnect) {
      log.Reconnecting();
      server->OpenNamedPort(line->device);
    }
  }
  // The API first: its requests use the line server.
  steered.reset();
  server->ClosePort();
  return status;
}

}  // namespace kpx::cli
