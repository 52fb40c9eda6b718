#include "cli/headless_runner.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "cli/headless_platform.h"
#include "control/control_server.h"
#include "cli/image_command_runner.h"
#include "cli/repeat_filter_sink.h"
#include "server/line_server.h"
#include "records/run_records.h"

namespace kpx::cli {
namespace {

// The token of --control-token: the file's first line, which must hold something.
std::optional<std::string> ReadControlToken(const std::filesystem::path& file, std::string& error) {
  std::ifstream stream(file);
  std::string token;
  if (!stream || !std::getline(stream, token)) {
    error = "option --control-token: cannot read '" + file.string() + "'";
    return std::nullopt;
  }
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty()) {
    error = "option --control-token: '" + file.string() + "' holds no token on its first line";
    return std::nullopt;
  }
  return token;
}

control::LineDescription DescribeServedLine(const Options& options, const std::string& device) {
  if (options.serve) return {options.serve->wire == serial::NetworkLine::Wire::Raw ? "tcp" : "rfc2217", device};
  return {options.port ? "serial" : "pty", device};
}

}  // namespace

int RunHeadless(const Options& options) {
  StopRequest stopRequest;

  std::string error;
  std::optional<control::ControlAccess> controlAccess;
  if (options.control) {
    controlAccess = control::ControlAccess{*options.control, std::nullopt};
    if (options.controlToken) {
      controlAccess->token = ReadControlToken(*options.controlToken, error);
      if (!controlAccess->token) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitUsage;
      }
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
  const std::optional<std::filesystem::path> folder = MakeDataFolder(chosenFolder, error);
  if (!folder) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitImagesUnusable;
  }

  records::StreamLogSink output(stdout);
  records::LogTee shown(output, runRecords);
  const records::ShownFaults faults(runRecords, shown);
  // Every line that is shown, kept for the control API.
  control::ControlLog controlLog(shown);
  RepeatFilterSink log(controlAccess ? static_cast<LogSink&>(controlLog) : shown);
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
  std::optional<control::ControlServer> controlServer;
  if (controlAccess) {
    controlServer.emplace(*server, controlLog, DescribeServedLine(options, line->device));
    if (!controlServer->Start(*controlAccess, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      server->ClosePort();
      return kExitPortUnusable;
    }
    PostLog(log, LOG_OK, "Управление: http://%s:%d/", options.control->host.c_str(), controlServer->Port());
  }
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
  controlServer.reset();
  server->ClosePort();
  return status;
}

}  // namespace kpx::cli
