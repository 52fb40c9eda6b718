#pragma once

#include <chrono>
#include <optional>
#include <string>

// What a service manager that started the emulator learns of it: one backend file per platform.
// Where no manager asked to be told (no notify socket in the environment, or a system without
// such managers), nothing is sent.
namespace kpx::cli {

// Sends the manager newline-separated assignments of its notify protocol: "READY=1",
// "STATUS=text", "STOPPING=1", "WATCHDOG=1".
void NotifyServiceManager(const std::string& assignments);

// The watchdog time-out that the manager set for this process, if any: the serving loop must ping
// well within it, or the manager takes the emulator for hung and restarts it.
std::optional<std::chrono::microseconds> ServiceWatchdogTimeout();

}  // namespace kpx::cli
