#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/device.h"
#include "serial/port_backend.h"

namespace kpx::test {

// The controller's end of a line whose other end is a device in the same process: what is written
// is fed to the device at once, and its replies wait to be read. A reply is there as soon as its
// request is written, or (held by a fault) once the client has waited out its time-out, or never,
// so a client's time-outs cost nothing and no test waits on the machine's scheduling.
//
// Threading: one thread, the client's.
class DeviceLine : public serial::PortBackend, private ReplySink {
 public:
  DeviceLine(const std::filesystem::path& imageFolder, LogSink& log) : device(imageFolder, log, *this) {}

  Device& Served() { return device; }

  void RequestStop() override {}
  void ClearStop() override {}
  void RequestTransmit() override {}
  void ClearTransmit() override {}
  serial::PortResult Open(const std::string&) override {
    open = true;
    device.OnLineOpened();
    return {};
  }
  bool IsOpen() const override { return open; }
  serial::PortResult SetTimeouts(const serial::CommTimeouts&) override { return {}; }
  serial::PortResult SetEventMask(std::uint32_t) override { return {}; }
  serial::PortResult SetQueueSizes(std::uint32_t) override { return {}; }
  serial::PortResult ReadLineSettings() override { return {}; }
  serial::PortResult WriteLineSettings(const serial::LineSettings&) override { return {}; }
  void ClearErrors() override {}
  void PurgeInput() override { incoming.clear(); }
  void Close() override { open = false; }
  bool VirtualLine() const override { return true; }
  Wake WaitForWork(const OutputWait&) override { return Wake::Stop; }
  serial::ReadResult Read(std::uint8_t* buffer, std::uint32_t size) override {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(size, incoming.size()));
    std::copy_n(incoming.begin(), count, buffer);
    incoming.erase(incoming.begin(), incoming.begin() + count);
    return {count > 0 ? serial::ReadStatus::Data : serial::ReadStatus::Nothing, count, {}};
  }
  // A held reply comes just after the client has waited out its time-out for it: when the client
  // waits again, to hear the line fall quiet before a repeat.
  bool WaitForData(std::chrono::milliseconds) override {
    if (!incoming.empty()) return true;
    if (late.empty()) return false;
    if (!waitedOut) {
      waitedOut = true;
      return false;
    }
    waitedOut = false;
    incoming.swap(late);
    return true;
  }
  serial::PortResult Write(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override {
    device.OnReceive(data, count);
    written = count;
    return {};
  }
  serial::PortResult WriteSome(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override {
    return Write(data, count, written);
  }
  bool ModemStatus(std::uint32_t&) override { return false; }

 private:
  void Reply(const std::uint8_t* bytes, std::uint32_t count, std::chrono::milliseconds hold) override {
    auto& queue = hold.count() == 0 ? incoming : late;
    queue.insert(queue.end(), bytes, bytes + count);
  }

  std::vector<std::uint8_t> incoming;
  std::vector<std::uint8_t> late;  // held replies
  bool waitedOut = false;
  bool open = false;
  Device device;
};

}  // namespace kpx::test
