#include "cli/headless_runner.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "cli/image_command_runner.h"
#include "cli/repeat_filter_sink.h"
#include "cli/stream_log_sink.h"
#include "memory/native_file.h"
#include "protocol/kpx_engine.h"
#include "serial/pseudo_terminal.h"

namespace kpx::cli {
namespace {

constexpr int kExitPortLost = 2;

// Waits up to a second for SIGINT or SIGTERM; true when one came.
bool StopSignalWithinASecond(const sigset_t& stopSignals) {
  const timespec second{1, 0};
  const int signal = ::sigtimedwait(&stopSignals, nullptr, &second);
  return signal == SIGINT || signal == SIGTERM;
}

}  // namespace

int RunHeadless(const Options& options) {
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait for this thread's sigtimedwait. A reader gone from a pipe must not kill the emulator.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::filesystem::path folder = options.dataDir.value_or(native::ExecutableFolder());
  std::error_code ignored;
  if (options.dataDir) std::filesystem::create_directories(folder, ignored);

  std::shared_ptr<serial::PseudoTerminal> pty;
  std::string device;
  std::unique_ptr<serial::PortBackend> backend;
  if (options.port) {
    device = *options.port;
    backend = serial::MakePortBackend();
  } else {
    std::string error;
    pty = serial::PseudoTerminal::Create(error);
    if (!pty) {
      std::fprintf(stderr, "Невозможно создать псевдотерминал: %s\n", error.c_str());
      return kExitPortLost;
    }
    device = pty->DevicePath();
    backend = serial::MakePseudoTerminalBackend(pty);
  }

  StreamLogSink output(stdout);
  RepeatFilterSink log(output);
  std::optional<CKpxEngine> engine;
  try {
    engine.emplace(folder, log, std::move(backend));
  } catch (const MemoryUnavailable& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return kExitImagesUnusable;
  }

  std::optional<serial::DeviceLink> link;
  if (pty) {
    if (options.link) {
      std::string error;
      link.emplace(*options.link, device, error);
      if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitPortLost;
      }
    }
  }

  int status = kExitDone;
  engine->realTimeReader = options.realTime;
  engine->OpenNamedPort(device);
  if (pty) {
    // Peers read the path from this first line and may talk at once: the port is already
    // served, and the link already there. No log line has been written yet: opening a
    // pseudo-terminal's master cannot fail for want of the device.
    std::fprintf(stdout, "PTY %s\n", device.c_str());
    std::fflush(stdout);
  }
  for (;;) {
    if (!engine->IsOpen() && options.noReconnect) {
      status = kExitPortLost;
      break;
    }
    if (StopSignalWithinASecond(stopSignals)) break;
    if (!engine->IsOpen() && !options.noReconnect) {
      log.SetRetrying(true);
      engine->OpenNamedPort(device);
      if (engine->IsOpen()) log.SetRetrying(false);
    }
  }
  engine->ClosePort();
  return status;
}

}  // namespace kpx::cli
