#include <systemd/sd-daemon.h>

#include <cstdint>

#include "cli/service_notice.h"

namespace kpx::cli {

void NotifyServiceManager(const std::string& assignments) {
  // Nothing to do about a manager that cannot be told: the emulator serves the line all the same.
  ::sd_notify(0, assignments.c_str());
}

std::optional<std::chrono::microseconds> ServiceWatchdogTimeout() {
  std::uint64_t microseconds = 0;
  if (::sd_watchdog_enabled(0, &microseconds) <= 0) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(microseconds));
}

}  // namespace kpx::cli
