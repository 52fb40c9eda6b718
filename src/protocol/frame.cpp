#include "protocol/frame.h"

namespace kpx {

std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::uint32_t count) {
  unsigned sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
}

std::string FormatHexBytes(const std::uint8_t* data, std::uint8_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  constexpr int kShown = 8;
  std::string text = "{";
  for (int i = 0; i < length && i < kShown; ++i) {
    text += "0x";
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
    if (i + 1 >= kShown) {
      text += ", ...";
    } else if (i + 1 < length) {
      text += ',';
    }
  }
  text += '}';
  return text;
}

}  // namespace kpx
