/*
 * Keeps received bytes in one fixed array, appending at the back and dropping from the front under
 * the receive lock.
 */
#include "protocol/receive_buffer.h"

#include <algorithm>
#include <cstring>

namespace kpx {

std::uint32_t ReceiveBuffer::Append(const std::uint8_t* data, std::uint32_t n) {
  std::scoped_lock guard(lock);
  const std::uint32_t taken = std::min(n, kCapacity - count);
  std::memcpy(bytes.data() + count, data, taken);
  count += taken;
  return taken;
}

void ReceiveBuffer::Consume(std::uint32_t n) {
  std::scoped_lock guard(lock);
  // Asking for more than is held empties the buffer.
  n = std::min(n, count);
  std::memmove(bytes.data(), bytes.data() + n, count - n);
  count -= n;
}

}  // namespace kpx
