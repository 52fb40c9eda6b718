/*
 * Fills the window options from the command line in a fixed order: run records, the served line,
 * steering, then the data folder. The first step that fails returns its status and the later steps
 * do not run.
 */
#include "cli/window_launcher.h"

#include "cli/image_command_runner.h"

namespace kpx::cli {

int PrepareWindow(const Options& options, StopRequest& stopRequest, records::RunRecords& runRecords,
                  op::WindowOptions& window, std::string& error) {
  std::filesystem::path chosenFolder;
  if (const int status = OpenRunRecords(options, runRecords, chosenFolder, error); status != kExitDone) return status;
  // The window keeps a pointer to runRecords, so the caller's runRecords must outlive the window.
  window.records = &runRecords;
  window.port = options.port;
  window.faults = LineFaults(options);
  window.pace = options.pace;
  window.clock = options.clock;
  window.sync = options.sync;
  window.scenario = options.scenario;
  // A zero wait only looks at the stop request and returns at once. stopRequest is captured by
  // reference and must outlive the window.
  window.stopRequested = [&stopRequest] { return stopRequest.WaitUpTo(std::chrono::milliseconds(0)); };
  if (options.pty || options.serve) {
    std::optional<ServedLine> line = OpenServedLine(options, error);
    if (!line) return kExitPortUnusable;
    window.virtualPort = line->device;
    window.backend = std::move(line->backend);
    window.announce = line->announce;
  }
  // Steering gets the virtual port's device only for --pty. With --serve alone it gets none.
  const std::optional<std::string> pseudoTerminal = options.pty ? window.virtualPort : std::nullopt;
  if (const int status = OpenSteering(options, pseudoTerminal, window.steering, error); status != kExitDone) {
    return status;
  }
  // The folder comes from the one that OpenRunRecords chose.
  const std::optional<std::filesystem::path> folder = MakeDataFolder(chosenFolder, error);
  if (!folder) return kExitImagesUnusable;
  window.dataFolder = *folder;
  return kExitDone;
}

}  // namespace kpx::cli
