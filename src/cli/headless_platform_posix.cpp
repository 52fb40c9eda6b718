/*
 * The POSIX side of headless serving. A line is a network line, a named port, or a new
 * pseudo-terminal whose optional link and "PTY" line wait in the announce callback until the
 * runner calls it. Stop requests are three signals blocked in StopRequest's constructor and taken
 * synchronously by sigtimedwait in WaitUpTo, so no asynchronous handler runs.
 */
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include "cli/headless_platform.h"
#include "serial/network_backend.h"
#include "serial/pseudo_terminal.h"

namespace kpx::cli {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

struct PseudoTerminalLine {
  std::shared_ptr<serial::PseudoTerminal> terminal;
  std::optional<serial::DeviceLink> link;
};

}  // namespace

bool HasPseudoTerminals() { return true; }

std::optional<ServedLine> OpenServedLine(const Options& options, std::string& error) {
  if (options.serve) return OpenNetworkLine(options, error);
  if (options.port) return NamedLine(options);
  ServedLine line;
  // Shared, so the terminal and its link live as long as the announce closure, which the returned
  // ServedLine keeps after this function ends.
  auto kept = std::make_shared<PseudoTerminalLine>();
  std::string reason;
  kept->terminal = serial::PseudoTerminal::Create(reason);
  if (!kept->terminal) {
    error = "Невозможно создать псевдотерминал: " + reason;
    return std::nullopt;
  }
  line.device = kept->terminal->DevicePath();
  // Refused before anything else is done; the link itself comes once the line is served.
  if (options.link && !serial::DeviceLink::MayTake(*options.link, line.device)) {
    error = "Невозможно создать ссылку '" + options.link->string() +
            "': " + std::make_error_code(std::errc::file_exists).message();
    return std::nullopt;
  }
  line.backend = serial::MakeLineBackend(serial::MakePseudoTerminalBackend(kept->terminal));
  line.announce = [kept, link = options.link](std::string& failure) {
    if (link) {
      // The link reports trouble only through the text it writes into `failure`, which is then
      // returned as the reason.
      kept->link.emplace(*link, kept->terminal->DevicePath(), failure);
      if (!failure.empty()) return false;
    }
    std::fprintf(stdout, "PTY %s\n", kept->terminal->DevicePath().c_str());
    // Flushed at once: standard output to a pipe is fully buffered, and a peer waits for this line
    // before it opens the device.
    std::fflush(stdout);
    return true;
  };
  return line;
}

StopRequest::StopRequest() {
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait for WaitUpTo's sigtimedwait. A reader gone from a pipe must not kill the emulator.
  const sigset_t signals = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

StopRequest::~StopRequest() = default;

bool StopRequest::WaitUpTo(std::chrono::milliseconds limit) {
  const sigset_t signals = StopSignals();
  // Split into whole seconds and the rest in nanoseconds: 1500 ms gives a timespec of 1 s and
  // 500000000 ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timespec wait{static_cast<std::time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(limit - seconds).count())};
  const int signal = ::sigtimedwait(&signals, nullptr, &wait);
  // A timeout or an interruption makes sigtimedwait return -1, which counts as no request.
  return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

}  // namespace kpx::cli
