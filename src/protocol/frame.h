#pragma once

#include <cstdint>
#include <string>

// Frames run the same way in both directions:
//   0x55 0xAA 0x00 code L data[L] checksum
// where code, L, the data and the checksum sum to 0 modulo 256.
namespace kpx {

inline constexpr std::uint8_t KPX_SYNC_1 = 0x55;
inline constexpr std::uint8_t KPX_SYNC_2 = 0xAA;
inline constexpr std::uint8_t KPX_SYNC_3 = 0x00;
inline constexpr std::uint32_t KPX_FRAME_OVERHEAD = 6;
inline constexpr std::uint32_t KPX_MAX_FRAME = 255 + KPX_FRAME_OVERHEAD;

inline constexpr std::uint8_t KPX_CMD_JSTART = 3;
inline constexpr std::uint8_t KPX_CMD_RDBLOCK = 4;
inline constexpr std::uint8_t KPX_CMD_RDREPEAT = 5;
inline constexpr std::uint8_t KPX_CMD_WRBLOCK = 8;
inline constexpr std::uint8_t KPX_CMD_WRREPEAT = 9;
inline constexpr std::uint8_t KPX_CMD_FINISHWR = 10;
inline constexpr std::uint8_t KPX_CMD_COLDSTART = 11;
inline constexpr std::uint8_t KPX_CMD_RD_RTC = 12;
inline constexpr std::uint8_t KPX_CMD_GETVERSION = 13;
inline constexpr std::uint8_t KPX_CMD_FSTART = 14;
inline constexpr std::uint8_t KPX_CMD_ERASE = 15;
inline constexpr std::uint8_t KPX_CMD_USTART = 16;
inline constexpr std::uint8_t KPX_CMD_PING = 128;

inline constexpr std::uint8_t KPX_REPLY_DATA = 0;
inline constexpr std::uint8_t KPX_REPLY_OK = 1;
inline constexpr std::uint8_t KPX_REPLY_ERROR = 2;
inline constexpr std::uint8_t KPX_REPLY_PING = 127;

// The firmware version reply ends with this constant after the three version bytes of F.
inline constexpr std::uint8_t KPX_VERSION_TAIL = 6;

// The checksum byte that makes `count` bytes plus itself sum to 0 modulo 256.
std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::uint32_t count);

// Writes the frame of `code` with `length` data bytes (zeros when `data` is null) into `out`,
// which holds KPX_MAX_FRAME bytes; returns the frame's length.
std::uint32_t BuildFrame(std::uint8_t code, const std::uint8_t* data, std::uint8_t length, std::uint8_t* out);

enum class FrameState {
  NotAtSync,    // the bytes do not start with the three sync bytes
  Incomplete,   // a frame starts here; more bytes must come
  BadChecksum,  // a whole frame whose checksum is wrong
  Valid,
};

// What the `count` bytes at `bytes` begin with; `frameLength` is set for the last two states.
FrameState InspectFrame(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t& frameLength);

// Renders at most eight bytes for a log line: {0x01,0x02,0xFF}; after the eighth byte shown the
// text goes on with ", ..." even when nothing more follows.
std::string FormatHexBytes(const std::uint8_t* data, std::uint8_t length);

}  // namespace kpx
