#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Frames run the same way in both directions:
//   0x55 0xAA 0x00 code L data[L] checksum
// where code, L, the data and the checksum sum to 0 modulo 256.
namespace kpx {

inline constexpr std::uint8_t KPX_SYNC_1 = 0x55;
inline constexpr std::uint8_t KPX_SYNC_2 = 0xAA;
inline constexpr std::uint8_t KPX_SYNC_3 = 0x00;
inline constexpr std::uint32_t KPX_FRAME_OVERHEAD = 6;
// Where a frame's fields stand: after the three sync bytes, the code, the length, the data.
inline constexpr std::uint32_t KPX_CODE_OFFSET = 3;
inline constexpr std::uint32_t KPX_LENGTH_OFFSET = 4;
inline constexpr std::uint32_t KPX_DATA_OFFSET = 5;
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

// What the device's log shows of a request besides the command's name.
enum class CommandLog { Name, Length, LengthAndData };

// One command of the KPX set: its code, its name as logs show it, what its log line shows, and
// whether the device answers it (all but the cold start, which the controller sends expecting no
// reply).
struct CommandInfo {
  std::uint8_t code;
  const char* name;
  CommandLog logs;
  bool answered;
};

// The command with this code, or null for a code that the device does not know.
const CommandInfo* FindCommand(std::uint8_t code);
// Every command that the device knows, in the order of their codes.
std::span<const CommandInfo> KnownCommands();

// Every reply status, named as the protocol and the client's log name them.
struct ReplyStatusInfo {
  std::uint8_t status;
  const char* name;
};
std::span<const ReplyStatusInfo> ReplyStatuses();

// Whether the device answers a request with this command code.
bool GetsReply(std::uint8_t code);

// The firmware version reply ends with this constant after the three version bytes of F.
inline constexpr std::uint8_t KPX_VERSION_TAIL = 6;

// The checksum byte that makes `count` bytes plus itself sum to 0 modulo 256.
std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::uint32_t count);

// Writes the frame of `code` with `length` data bytes (zeros when `data` is null) into `out`,
// which holds KPX_MAX_FRAME bytes; returns the frame's length.
std::uint32_t BuildFrame(std::uint8_t code, const std::uint8_t* data, std::uint8_t length, std::uint8_t* out);

// The fields of a whole frame, read in place: byte 0 is the first sync byte.
struct FrameView {
  const std::uint8_t* bytes;

  std::uint8_t Code() const { return bytes[KPX_CODE_OFFSET]; }
  std::uint8_t Length() const { return bytes[KPX_LENGTH_OFFSET]; }
  const std::uint8_t* Data() const { return bytes + KPX_DATA_OFFSET; }
  // Data byte `index`, or 0 where the frame carries fewer bytes: nothing is read beyond the frame.
  std::uint8_t DataByte(std::uint8_t index) const { return index < Length() ? Data()[index] : 0; }
};

// What received bytes begin with, as every receiving side of the program cuts frames out of a
// byte stream: Noise up to the next byte that may start a frame (the last five bytes always stay:
// a frame may begin among them), a frame still Incomplete, or a whole frame whose checksum is
// right (Valid) or wrong. Nothing is cut before six bytes are there, the least a frame takes.
struct FrameCut {
  enum Kind { Noise, Incomplete, Valid, BadChecksum };
  Kind kind;
  std::uint32_t length;  // the bytes to drop (Noise) or the frame's length (Valid, BadChecksum)
};

FrameCut CutFrame(const std::uint8_t* bytes, std::uint32_t count);

// Where a frame begins among bytes that CutFrame left, its sync bytes as far as they have come;
// `count` when none does. What CutFrame leaves may be line noise alone: it holds back the last
// five bytes whatever they are.
std::uint32_t FrameStartIn(const std::uint8_t* bytes, std::uint32_t count);

// Frames out of a byte stream, for a side that keeps no buffer of its own: feed the bytes as they
// come, take the whole frames as they complete.
class FrameAssembler {
 public:
  struct Frame {
    bool valid;  // the checksum is right
    std::vector<std::uint8_t> bytes;
  };

  void Feed(const std::uint8_t* data, std::size_t count) { held.insert(held.end(), data, data + count); }
  // The next whole frame; line noise before it is dropped. Nothing while more bytes must come.
  std::optional<Frame> Take();
  // Whether the bytes held begin a frame: its sync bytes, as far as they have come.
  bool HoldsFrameStart() const;
  void Clear() { held.clear(); }

 private:
  std::vector<std::uint8_t> held;
};

// Renders at most eight bytes for a log line: {0x01,0x02,0xFF}; after the eighth byte shown the
// text goes on with ", ..." even when nothing more follows.
std::string FormatHexBytes(const std::uint8_t* data, std::uint8_t length);

}  // namespace kpx
