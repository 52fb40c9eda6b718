#include "app_win32/ondrix_app.h"

#include <windows.h>
// The common controls need the base types above.
#include <commctrl.h>

#include <cstdio>
#include <string>

#include "app_win32/ondrix_dlg.h"
#include "operator/exit_status.h"
#include "scenario/line_scenario.h"
#include "serial/network_backend.h"
#include "operator/messages.h"
#include "platform/win32_text.h"

namespace kpx::app {
namespace {

constexpr UINT kStopPollMs = 100;
// A scenario's time steps and its end are looked at this often.
constexpr UINT kScenarioTickMs = 50;

// A thread timer's procedure has no context of its own; there is one application per process.
std::function<bool()>* stopRequested = nullptr;
scenario::LineScenario* scenarioRun = nullptr;
int scenarioStatus = op::kExitDone;

BOOL CALLBACK PostClose(HWND window, LPARAM /*unused*/) {
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

// Every window of the thread, the open-file dialog and message boxes included, so that a modal
// loop inside the dialog ends too and the dialog's own close follows.
void CALLBACK PollStop(HWND /*window*/, UINT /*message*/, UINT_PTR /*timer*/, DWORD /*time*/) {
  if (stopRequested != nullptr && (*stopRequested)()) ::EnumThreadWindows(::GetCurrentThreadId(), PostClose, 0);
}

void CALLBACK TickScenario(HWND /*window*/, UINT /*message*/, UINT_PTR timer, DWORD /*time*/) {
  if (scenarioRun == nullptr) return;
  if (const auto verdict = scenarioRun->Conclude(std::chrono::steady_clock::now(), stdout)) {
    scenarioStatus = *verdict;
    ::KillTimer(nullptr, timer);
  }
}

}  // namespace

void ShowStartFailure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  const op::OperatorMessage box{op::MessageIcon::Error, "Ошибка", text};
  ::MessageBoxW(nullptr, platform::WideFromUtf8(box.text).c_str(), platform::WideFromUtf8(box.title).c_str(),
                MB_OK | MB_ICONERROR);
}

int COndrixApp::Run(op::WindowOptions options) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);

  WindowHooks hooks = WindowHooks::Defaults();
  hooks.virtualPort = options.virtualPort;
  hooks.namedPort = options.port;
  hooks.records = options.records;
  hooks.steering = options.steering.get();
  std::unique_ptr<COndrixDlg> dialog;
  try {
    dialog = std::make_unique<COndrixDlg>(options.dataFolder, std::move(hooks),
                                          options.backend ? std::move(options.backend) : serial::MakeLineBackend(serial::MakePortBackend()));
  } catch (const MemoryUnavailable& failure) {
    ShowStartFailure(failure.what());
    return op::kExitImagesUnusable;
  }

  dialog->Line().SimulateLine(options.faults, options.pace);
  dialog->Line().SetDeviceClock(options.clock);
  dialog->Line().ServedDevice().SetSync(options.sync);
  std::string error;
  std::optional<scenario::LineScenario> scenarioLine;
  if (options.scenario) {
    scenarioLine.emplace(*options.scenario, dialog->Line(), dialog->LineLog(), nullptr);
    if (!scenarioLine->Prepare(options.clock, error)) {
      ShowStartFailure(error);
      return op::kExitImagesUnusable;
    }
  }
  // A served network line is bound already: a client that connects on the announcement waits in
  // the listener's queue until the dialog serves the line.
  if (options.announce && !options.announce(error)) {
    ShowStartFailure(error);
    return op::kExitPortUnusable;
  }
  UINT_PTR stopWatch = 0;
  if (options.stopRequested) {
    stopRequested = &options.stopRequested;
    stopWatch = ::SetTimer(nullptr, 0, kStopPollMs, PollStop);
  }
  UINT_PTR scenarioTicks = 0;
  scenarioStatus = op::kExitDone;
  if (scenarioLine) {
    scenarioRun = &*scenarioLine;
    scenarioRun->Begin(std::chrono::steady_clock::now());
    scenarioTicks = ::SetTimer(nullptr, 0, kScenarioTickMs, TickScenario);
  }
  dialog->DoModal();
  if (stopWatch != 0) ::KillTimer(nullptr, stopWatch);
  if (scenarioTicks != 0) ::KillTimer(nullptr, scenarioTicks);
  stopRequested = nullptr;
  scenarioRun = nullptr;
  return scenarioStatus;
}

}  // namespace kpx::app
