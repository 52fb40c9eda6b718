#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace kpx {

// Received bytes waiting to be cut into frames.
//
// Threading: the receive lock guards the bytes and the count. The engine holds it while it cuts
// and executes frames, and everyone who touches the memory store outside a frame holds it too,
// which makes each operator command one step between two frames. It is re-entrant because
// Consume takes it again under the engine. Lock order: the receive lock before any lock of the
// serial port.
class ReceiveBuffer {
 public:
  static constexpr std::uint32_t kCapacity = 65'536;

  std::recursive_mutex& Lock() { return lock; }

  // Appends as many of `count` bytes as fit and returns how many that was.
  std::uint32_t Append(const std::uint8_t* data, std::uint32_t count);
  // Drops the first min(n, Count()) bytes and moves the rest to the front.
  void Consume(std::uint32_t n);

  const std::uint8_t* Bytes() const { return bytes.data(); }
  std::uint32_t Count() const { return count; }

 private:
  std::recursive_mutex lock;
  std::array<std::uint8_t, kCapacity> bytes{};
  std::uint32_t count = 0;
};

}  // namespace kpx
