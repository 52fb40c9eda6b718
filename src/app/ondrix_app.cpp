/*
 * Runs the program. It builds the QApplication and the main dialog, applies the command-line
 * options to the line, and optionally prepares and drives a scenario. Running out of memory for
 * the dialog, a scenario that fails to prepare, and a failed announce each end the run early with
 * their own status. While the dialog's modal loop runs, two timers poll for an outside stop
 * request and for the scenario's verdict.
 */
#include "app/ondrix_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>

#include "app/ondrix_dlg.h"
#include "operator/exit_status.h"
#include "scenario/line_scenario.h"
#include "serial/network_backend.h"

namespace kpx::app {
namespace {

constexpr auto kStopPollPeriod = std::chrono::milliseconds(100);
// A scenario's time steps and its end are looked at this often.
constexpr auto kScenarioTickPeriod = std::chrono::milliseconds(50);

}  // namespace

int COndrixApp::Run(int argc, char* argv[], op::WindowOptions options) {
  QApplication application(argc, argv);

  WindowHooks hooks = WindowHooks::Defaults();
  hooks.virtualPort = options.virtualPort;
  hooks.namedPort = options.port;
  hooks.records = options.records;
  hooks.steering = options.steering.get();

  std::unique_ptr<COndrixDlg> dialog;
  try {
    // When the options bring no backend, the line uses the port backend wrapped by
    // MakeLineBackend.
    dialog = std::make_unique<COndrixDlg>(options.dataFolder, std::move(hooks),
                                          options.backend ? std::move(options.backend) : serial::MakeLineBackend(serial::MakePortBackend()));
  } catch (const MemoryUnavailable& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    QMessageBox::critical(nullptr, QStringLiteral("Ошибка"), QString::fromUtf8(failure.what()));
    return op::kExitImagesUnusable;
  }
  dialog->Line().SimulateLine(options.faults, options.pace);
  dialog->Line().SetDeviceClock(options.clock);
  dialog->Line().ServedDevice().SetSync(options.sync);
  std::string error;
  std::optional<scenario::LineScenario> scenarioRun;
  if (options.scenario) {
    scenarioRun.emplace(*options.scenario, dialog->Line(), dialog->LineLog(), nullptr);
    // The scenario is prepared before OnInitDialog, so a bad scenario ends the run before any port
    // is opened.
    if (!scenarioRun->Prepare(options.clock, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return op::kExitImagesUnusable;
    }
  }
  dialog->OnInitDialog();
  if (options.announce && !options.announce(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return op::kExitPortUnusable;
  }

  QTimer stopWatch;
  if (options.stopRequested) {
    // Every window, message boxes included, so that a modal loop inside the dialog ends too.
    QObject::connect(&stopWatch, &QTimer::timeout, [&] {
      if (options.stopRequested()) QApplication::closeAllWindows();
    });
    stopWatch.start(kStopPollPeriod);
  }
  // Stays kExitDone unless the scenario gives a verdict; the result of exec is not used.
  int status = op::kExitDone;
  QTimer scenarioTicks;
  if (scenarioRun) {
    scenarioRun->Begin(std::chrono::steady_clock::now());
    QObject::connect(&scenarioTicks, &QTimer::timeout, [&] {
      // Conclude yields a status only once the scenario is over. The timer then stops, so the
      // verdict is taken once.
      if (const auto verdict = scenarioRun->Conclude(std::chrono::steady_clock::now(), stdout)) {
        status = *verdict;
        scenarioTicks.stop();
      }
    });
    scenarioTicks.start(kScenarioTickPeriod);
  }
  dialog->exec();
  return status;
}

}  // namespace kpx::app
