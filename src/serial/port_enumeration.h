#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The machine's serial ports, for the operator to pick the one that the controller is cabled to.
//
// A failure ends the enumeration at once and is raised as a PortListingFailure whose what() is the
// message text itself, as the operator reads it. Entries gathered before it stay in the list,
// unprobed and uncompleted.
namespace kpx::serial {

class PortListingFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SSerInfo {
  std::string devicePath;  // what the probe opens
  std::string portName;    // what the port is opened under
  std::string friendlyName;
  bool isUsb = false;
  std::string description;
  bool unavailable = false;  // absent or held by another program when the list was made
};

using PortList = std::vector<SSerInfo>;

// Whether the port can be had for exclusive reading and writing right now. It changes no line
// setting and never waits for a carrier.
class PortProbe {
 public:
  virtual ~PortProbe() = default;
  virtual bool Opens(const std::string& devicePath) = 0;
};

// Whether a port given by name (one the machine's list lacks) can be had now, probed as the
// listed ports are.
bool NamedPortOpens(const std::string& name);

// Probes every entry and fills in the names that its method left empty.
void CompletePortEntries(PortList& list, PortProbe& probe);

// The machine's ports by the method of this platform, completed.
void ListSerialPorts(PortList& list);

// What the system tells of a port beyond its entry: a path that names the adapter in whatever
// socket it is plugged (Linux: /dev/serial/by-id/…), and the latency timer of a USB adapter that
// has one, in milliseconds. Empty where the system tells nothing.
struct PortDetails {
  std::string stablePath;
  std::optional<unsigned> latencyTimerMs;
};
PortDetails DescribePort(const std::string& portName);

// A latency timer above this holds every short reply back noticeably.
inline constexpr unsigned kSlowLatencyTimerMs = 2;
// The log line that says an adapter's latency timer is slow, and where the operator lowers it.
std::string SlowLatencyTimerText(const std::string& portName, unsigned milliseconds);

}  // namespace kpx::serial
