#include <windows.h>

#include "cli/headless_platform.h"

namespace kpx::cli {
namespace {

// The console's handler runs on a thread of its own and reaches nothing but these. Made once and
// never closed: a handler already running may still use them after the runner has ended.
HANDLE stopEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
HANDLE endedEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
// The system ends the process once the handler returns from these; up to five seconds are
// granted, so the handler waits for the runner to close the port and the images and write out
// the log first.
constexpr DWORD kEndingGraceMs = 4'500;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: ::SetEvent(stopEvent); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stopEvent);
      ::WaitForSingleObject(endedEvent, kEndingGraceMs);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

bool HasPseudoTerminals() { return false; }

std::optional<ServedLine> OpenServedLine(const Options& options, std::string& error) {
  if (options.serve) return OpenNetworkLine(options, error);
  if (!options.port) {
    // Without pseudo-terminals a port must be named; the options ask for one already.
    error = "Windows has no pseudo-terminals: name the port with --port, e.g. --port COM3";
    return std::nullopt;
  }
  return NamedLine(options);
}

StopRequest::StopRequest() {
  ::ResetEvent(stopEvent);
  ::ResetEvent(endedEvent);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopRequest::~StopRequest() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  ::SetEvent(endedEvent);
}

bool StopRequest::WaitUpTo(std::chrono::milliseconds limit) {
  return ::WaitForSingleObject(stopEvent, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

}  // namespace kpx::cli
