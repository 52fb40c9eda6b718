#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "serial/network_backend.h"

namespace kpx::test {

// The two ends of a null-modem pair, named by the script that makes it (KPX_TEST_PORT and
// KPX_TEST_PEER_PORT).
inline std::string PortNamed(const char* variable) {
  const char* name = std::getenv(variable);
  return name == nullptr ? std::string() : name;
}

// The controller's end, used without a reader thread as a client uses it: a COM port, or a
// network line reached by its URL.
class ControllerEnd {
 public:
  explicit ControllerEnd(const std::string& name) {
    serial::PortResult step = port->Open(name);
    if (step.Ok()) step = port->SetTimeouts({1, 0, 0, 1, 100});
    if (step.Ok()) step = port->ReadLineSettings();
    if (step.Ok()) step = port->WriteLineSettings({115'200, 0, 8, 0});
    opened = step.Ok();
    failure = step.text;
  }
  bool Send(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t written = 0;
    return port->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), written).Ok() && written == bytes.size();
  }
  std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || !port->WaitForData(left)) break;
      std::uint8_t buffer[300];
      const serial::ReadResult result = port->Read(buffer, sizeof buffer);
      if (result.status == serial::ReadStatus::HungUp || result.status == serial::ReadStatus::Failed) break;
      got.insert(got.end(), buffer, buffer + result.count);
    }
    return got;
  }

  std::unique_ptr<serial::PortBackend> port = serial::MakeLineBackend(serial::MakePortBackend());
  bool opened = false;
  std::string failure;  // the system's reason when it did not open
};

}  // namespace kpx::test
