#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "protocol/device.h"

namespace kpx::test {

using Bytes = std::vector<std::uint8_t>;
using LogLine = std::pair<LogLevel, std::string>;

// The faults that the texts name, as --fault takes them; a text that names none is the test's own
// mistake and throws.
inline std::vector<FaultRule> FaultRules(const std::vector<const char*>& texts) {
  std::vector<FaultRule> rules;
  for (const char* text : texts) {
    std::string error;
    const auto rule = ParseFaultRule(text, error);
    if (!rule) throw std::invalid_argument(std::string(text) + ": " + error);
    rules.push_back(*rule);
  }
  return rules;
}

using Counts = std::map<std::string, std::uint64_t>;

// The counts that are not zero: counters name every command, status and fault kind, and a test
// names only the ones that moved.
inline Counts Moved(const Counts& counts) {
  Counts moved;
  for (const auto& [name, count] : counts) {
    if (count != 0) moved.emplace(name, count);
  }
  return moved;
}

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

// The replies as the device hands them over, each with its hold.
class ReplyRecord : public ReplySink {
 public:
  void Reply(const std::uint8_t* bytes, std::uint32_t count, std::chrono::milliseconds hold) override {
    std::scoped_lock guard(mutex);
    sent.emplace_back(bytes, bytes + count);
    holds.push_back(hold);
  }
  std::vector<Bytes> TakeSent() {
    std::scoped_lock guard(mutex);
    holds.clear();
    return std::exchange(sent, {});
  }

 private:
  std::mutex mutex;
  std::vector<Bytes> sent;
  std::vector<std::chrono::milliseconds> holds;
};

// The device fed in-process, with a record of every reply it hands over. The record is a base
// before the device, so that it exists when the device is built.
class RecordingDevice : public ReplyRecord, public Device {
 public:
  RecordingDevice(const std::filesystem::path& imageFolder, LogSink& log)
      : Device(imageFolder, log, static_cast<ReplyRecord&>(*this)) {}

  void Receive(const Bytes& bytes) { OnReceive(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
};

}  // namespace kpx::test
