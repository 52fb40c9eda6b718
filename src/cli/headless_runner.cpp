#include "cli/headless_runner.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "cli/headless_platform.h"
#include "cli/image_command_runner.h"
#include "cli/repeat_filter_sink.h"
#include "cli/stream_log_sink.h"
#include "memory/native_file.h"
#include "protocol/kpx_engine.h"

namespace kpx::cli {
namespace {

constexpr int kExitPortLost = 2;

}  // namespace

int RunHeadless(const Options& options) {
  StopRequest stopRequest;

  std::filesystem::path folder = options.dataDir.value_or(native::ExecutableFolder());
  std::error_code ignored;
  if (options.dataDir) std::filesystem::create_directories(folder, ignored);

  std::string error;
  std::optional<ServedLine> line = OpenServedLine(options, error);
  if (!line) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitPortLost;
  }

  StreamLogSink output(stdout);
  RepeatFilterSink log(output);
  std::optional<CKpxEngine> engine;
  try {
    engine.emplace(folder, log, std::move(line->backend));
  } catch (const MemoryUnavailable& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return kExitImagesUnusable;
  }

  int status = kExitDone;
  engine->realTimeReader = options.realTime;
  engine->OpenNamedPort(line->device);
  if (line->announced) {
    // Peers read the path from this first line and may talk at once: the port is already
    // served, and the link already there. No log line has been written yet: opening a
    // pseudo-terminal's master cannot fail for want of the device.
    std::fprintf(stdout, "PTY %s\n", line->device.c_str());
    std::fflush(stdout);
  }
  for (;;) {
    if (!engine->IsOpen() && options.noReconnect) {
      status = kExitPortLost;
      break;
    }
    if (stopRequest.WaitUpTo(std::chrono::seconds(1))) break;
    if (!engine->IsOpen() && !options.noReconnect) {
      log.SetRetrying(true);
      engine->OpenNamedPort(line->device);
      if (engine->IsOpen()) log.SetRetrying(false);
    }
  }
  engine->ClosePort();
  return status;
}

}  // namespace kpx::cli
