#pragma once

#include <cstdint>

namespace kpx::serial {

// Takes a copy of the line's raw traffic, chunk by chunk as the port's reader meets it: each
// block read from the device, and each part of the output that the device took. A frame that
// arrived in two reads is two chunks; noise is a chunk like any other.
//
// Threading: Record runs on the port's reader thread, for sent bytes with the port's lock held.
// It must only copy and return: the reader answers the controller.
class TrafficRecorder {
 public:
  // Dropped: a block meant for the line that never left (the transmit queue was full).
  enum class Direction { Received, Sent, Dropped };

  virtual ~TrafficRecorder() = default;
  virtual void Record(Direction direction, const std::uint8_t* bytes, std::uint32_t count) noexcept = 0;
};

}  // namespace kpx::serial
