#include "protocol/frame.h"

namespace kpx {

std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::uint32_t count) {
  unsigned sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
}

std::uint32_t BuildFrame(std::uint8_t code, const std::uint8_t* data, std::uint8_t length, std::uint8_t* out) {
  out[0] = KPX_SYNC_1;
  out[1] = KPX_SYNC_2;
  out[2] = KPX_SYNC_3;
  out[3] = code;
  out[4] = length;
  for (std::uint32_t i = 0; i < length; ++i) out[5 + i] = data != nullptr ? data[i] : 0;
  out[5u + length] = FrameChecksum(out + 3, length + 2u);
  return length + KPX_FRAME_OVERHEAD;
}

FrameState InspectFrame(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t& frameLength) {
  const std::uint32_t known = count < 3 ? count : 3;
  const std::uint8_t sync[3] = {KPX_SYNC_1, KPX_SYNC_2, KPX_SYNC_3};
  for (std::uint32_t i = 0; i < known; ++i) {
    if (bytes[i] != sync[i]) return FrameState::NotAtSync;
  }
  if (count < 5) return FrameState::Incomplete;
  frameLength = bytes[4] + KPX_FRAME_OVERHEAD;
  if (count < frameLength) return FrameState::Incomplete;
  return FrameChecksum(bytes + 3, bytes[4] + 2u) == bytes[frameLength - 1] ? FrameState::Valid
                                                                           : FrameState::BadChecksum;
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
