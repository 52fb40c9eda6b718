#include <windows.h>

#include "cli/headless_platform.h"

namespace kpx::cli {
namespace {

// The console's handler runs on a thread of its own and can reach nothing but this.
HANDLE stopEvent = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: ::SetEvent(stopEvent); return TRUE;
    default: return FALSE;
  }
}

}  // namespace

std::optional<ServedLine> OpenServedLine(const Options& options, std::string& error) {
  if (!options.port) {
    // The options refuse this already; kept for callers that build their own.
    error = "Windows has no pseudo-terminals: name the port with --port, e.g. --port COM3";
    return std::nullopt;
  }
  ServedLine line;
  line.device = *options.port;
  line.backend = serial::MakePortBackend();
  return line;
}

StopRequest::StopRequest() {
  stopEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopRequest::~StopRequest() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  ::CloseHandle(stopEvent);
  stopEvent = nullptr;
}

bool StopRequest::WaitUpTo(std::chrono::milliseconds limit) {
  return ::WaitForSingleObject(stopEvent, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

}  // namespace kpx::cli
