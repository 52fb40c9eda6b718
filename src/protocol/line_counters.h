#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "protocol/fault_plan.h"

namespace kpx {

// What a served line carried since its counters were last reset: requests by command and replies
// by status as the log names them, faults applied by kind as --fault names them (every one of
// them, zeros included, so that a reader finds each name it knows), frames the device threw away
// and replies the line could not take, bytes, and lines lost and opened again.
struct LineCounters {
  std::map<std::string, std::uint64_t> requests;
  std::map<std::string, std::uint64_t> replies;
  std::map<std::string, std::uint64_t> faults;
  std::uint64_t framesDropped = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t linesLost = 0;
  std::uint64_t linesReopened = 0;
};

// The counts behind LineCounters. Counting runs at every frame on the thread that serves the
// line, so each count is a relaxed atomic in a fixed slot: no lock, no allocation, no look-up.
// Read and Reset run on any thread; a count made while a reset runs may survive it.
class TrafficCounters {
 public:
  void Request(std::uint8_t code) { Bump(requests[code]); }
  void Reply(std::uint8_t status) { Bump(replies[status]); }
  void Fault(FaultRule::Kind kind) { Bump(faults[static_cast<std::size_t>(kind)]); }
  void FramesDropped(std::uint64_t count) { Bump(framesDropped, count); }
  void BytesIn(std::uint64_t count) { Bump(bytesIn, count); }
  void BytesOut(std::uint64_t count) { Bump(bytesOut, count); }
  void LineLost() { Bump(linesLost); }
  void LineReopened() { Bump(linesReopened); }

  LineCounters Read() const;
  void Reset();

 private:
  using Count = std::atomic<std::uint64_t>;
  static void Bump(Count& count, std::uint64_t by = 1) { count.fetch_add(by, std::memory_order_relaxed); }

  std::array<Count, 256> requests{};  // by command code
  std::array<Count, 256> replies{};   // by status byte
  std::array<Count, kFaultKindCount> faults{};
  Count framesDropped{0};
  Count bytesIn{0};
  Count bytesOut{0};
  Count linesLost{0};
  Count linesReopened{0};
};

}  // namespace kpx
