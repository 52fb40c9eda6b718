#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/kpx_engine.h"

namespace kpx::test {

using Bytes = std::vector<std::uint8_t>;
using LogLine = std::pair<LogLevel, std::string>;

// A frame in the line format, with its checksum; requests and replies share the format.
inline Bytes MakeFrame(std::uint8_t code, const Bytes& data = {}) {
  Bytes frame(KPX_MAX_FRAME);
  frame.resize(BuildFrame(code, data.data(), static_cast<std::uint8_t>(data.size()), frame.data()));
  return frame;
}

class RecordingSink : public LogSink {
 public:
  void Post(LogLevel level, std::string text) noexcept override {
    std::scoped_lock guard(mutex);
    lines.emplace_back(level, std::move(text));
  }
  std::vector<LogLine> Take() {
    std::scoped_lock guard(mutex);
    return std::exchange(lines, {});
  }

 private:
  std::mutex mutex;
  std::vector<LogLine> lines;
};

// The engine with a record of every block that it sends, taken as it is queued on the port.
class RecordingEngine : public CKpxEngine {
 public:
  using CKpxEngine::CKpxEngine;

  void Receive(const Bytes& bytes) { OnReceive(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
  std::vector<Bytes> TakeSent() {
    std::scoped_lock guard(mutex);
    return std::exchange(sent, {});
  }
  std::uint32_t PortBufferLength() {
    std::scoped_lock guard(rxBuffer.Lock());
    return rxBuffer.Length();
  }

  std::atomic<int> portClosings{0};

 protected:
  void OnSend(const std::uint8_t* data, std::uint32_t count) override {
    std::scoped_lock guard(mutex);
    sent.emplace_back(data, data + count);
  }
  void OnPortClosed() override { ++portClosings; }

 private:
  std::mutex mutex;
  std::vector<Bytes> sent;
};

}  // namespace kpx::test
