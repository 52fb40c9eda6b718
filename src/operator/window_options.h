#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "operator/line_steering.h"
#include "memory/memory_store.h"
#include "protocol/device_clock.h"
#include "protocol/fault_plan.h"
#include "records/run_records.h"
#include "scenario/scenario.h"
#include "serial/port_backend.h"

namespace kpx::op {

// What every window takes from the command line and its launcher.
struct WindowOptions {
  std::filesystem::path dataFolder;
  std::optional<std::string> port;  // chosen at start-up instead of the first free port
  // A new pseudo-terminal or a served network line, added to the ports and chosen at start-up;
  // `backend` serves it, and `announce` makes it known once it is served (see the headless program).
  std::optional<std::string> virtualPort;
  std::unique_ptr<serial::PortBackend> backend;
  std::function<bool(std::string& error)> announce;
  // Asked every 100 ms without waiting: the operator's request to stop (a signal, Ctrl+C in the
  // console) closes the window as its own close button would.
  std::function<bool()> stopRequested;
  // What is put on the line (--fault, --fault-seed, --pace); nothing by default.
  FaultOptions faults;
  bool pace = false;
  // The device's clock (--rtc, --rtc-frozen); the PC's by default.
  ClockSetting clock;
  // When the device's stores go on the disk (--sync).
  SyncMode sync = SyncMode::Acknowledged;
  // The log file and the capture that the operator asked for; they outlive the window.
  records::RunRecords* records = nullptr;
  // The scenario of --scenario, read and checked; null without it.
  std::shared_ptr<const scenario::Scenario> scenario;
  // The steering of --control, bound already; null without it.
  std::unique_ptr<LineSteering> steering;
};

}  // namespace kpx::op
