/*
 * Builds, checks and cuts the frames that the header describes, and holds the tables of commands
 * and reply statuses. BuildFrame and CutFrame share FrameChecksum over the code, length and data
 * bytes, so a frame that BuildFrame writes cuts as Valid. FrameAssembler keeps received bytes in
 * one vector. Feed appends to it; Take calls CutFrame again and again, dropping noise and removing
 * each whole frame it returns; HoldsFrameStart looks for sync bytes in what remains. FindCommand
 * and GetsReply read a 256-entry table built from the command list at compile time.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kpx {

// Example: code 0x80 with no data sums to 0x80, giving 0x80. A sum of 0 gives 0x100, which the
// cast makes 0, so the total stays 0 modulo 256.
std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::uint32_t count) {
  unsigned sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
}

namespace {

// A code missing from this list has no entry in the lookup table, so FindCommand and GetsReply
// treat it as unknown.
constexpr CommandInfo kCommands[] = {
    {KPX_CMD_JSTART, "KPX_CMD_JSTART", CommandLog::Name, true},
    {KPX_CMD_RDBLOCK, "KPX_CMD_RDBLOCK", CommandLog::Length, true},
    {KPX_CMD_RDREPEAT, "KPX_CMD_RDREPEAT", CommandLog::Length, true},
    {KPX_CMD_WRBLOCK, "KPX_CMD_WRBLOCK", CommandLog::LengthAndData, true},
    {KPX_CMD_WRREPEAT, "KPX_CMD_WRREPEAT", CommandLog::LengthAndData, true},
    {KPX_CMD_FINISHWR, "KPX_CMD_FINISHWR", CommandLog::Name, true},
    {KPX_CMD_COLDSTART, "KPX_CMD_COLDSTART", CommandLog::Name, false},
    {KPX_CMD_RD_RTC, "KPX_CMD_RD_RTC", CommandLog::Name, true},
    {KPX_CMD_GETVERSION, "KPX_CMD_GETVERSION", CommandLog::Name, true},
    {KPX_CMD_FSTART, "KPX_CMD_FSTART", CommandLog::Name, true},
    {KPX_CMD_ERASE, "KPX_CMD_ERASE", CommandLog::Name, true},
    {KPX_CMD_USTART, "KPX_CMD_USTART", CommandLog::Name, true},
    {KPX_CMD_PING, "KPX_CMD_PING", CommandLog::Name, true},
};

constexpr ReplyStatusInfo kReplyStatuses[] = {
    {KPX_REPLY_DATA, "KPX_REPLY_DATA"},
    {KPX_REPLY_OK, "KPX_REPLY_OK"},
    {KPX_REPLY_ERROR, "KPX_REPLY_ERROR"},
    {KPX_REPLY_PING, "KPX_REPLY_PING"},
};

// Every frame asks: one look, not a search.
constexpr auto kCommandByCode = [] {
  // Entries start null; each command overwrites only its own code's slot.
  std::array<const CommandInfo*, 256> byCode{};
  for (const CommandInfo& command : kCommands) byCode[command.code] = &command;
  return byCode;
}();

}  // namespace

const CommandInfo* FindCommand(std::uint8_t code) { return kCommandByCode[code]; }

std::span<const CommandInfo> KnownCommands() { return kCommands; }

std::span<const ReplyStatusInfo> ReplyStatuses() { return kReplyStatuses; }

// An unknown code gets no reply, as the cold start does.
bool GetsReply(std::uint8_t code) {
  const CommandInfo* command = FindCommand(code);
  return command != nullptr && command->answered;
}

// The checksum covers length + 2 bytes from the code on: the code, the length and the data. With
// length 255 the frame fills all KPX_MAX_FRAME bytes of `out`.
std::uint32_t BuildFrame(std::uint8_t code, const std::uint8_t* data, std::uint8_t length, std::uint8_t* out) {
  out[0] = KPX_SYNC_1;
  out[1] = KPX_SYNC_2;
  out[2] = KPX_SYNC_3;
  out[KPX_CODE_OFFSET] = code;
  out[KPX_LENGTH_OFFSET] = length;
  for (std::uint32_t i = 0; i < length; ++i) out[KPX_DATA_OFFSET + i] = data != nullptr ? data[i] : 0;
  out[KPX_DATA_OFFSET + length] = FrameChecksum(out + KPX_CODE_OFFSET, length + 2u);
  return length + KPX_FRAME_OVERHEAD;
}

FrameCut CutFrame(const std::uint8_t* bytes, std::uint32_t count) {
  if (count < KPX_FRAME_OVERHEAD) return {FrameCut::Incomplete, 0};
  if (bytes[0] != KPX_SYNC_1 || bytes[1] != KPX_SYNC_2 || bytes[2] != KPX_SYNC_3) {
    // Up to the next 0x55 in one move: exactly the bytes that dropping one at a time would drop,
    // without moving the rest once per byte of line noise.
    const void* next = std::memchr(bytes + 1, KPX_SYNC_1, count - 1);
    const auto candidate = next ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(next) - bytes) : count;
    // Example: 10 bytes with no 0x55 after the first give a candidate of 10, cut to 10 - 5 = 5, so
    // the last five stay for a frame that may begin among them.
    return {FrameCut::Noise, std::min(candidate, count - (KPX_FRAME_OVERHEAD - 1))};
  }
  const FrameView frame{bytes};
  // The length byte alone decides where the checksum is looked for.
  const std::uint32_t length = frame.Length() + KPX_FRAME_OVERHEAD;
  if (count < length) return {FrameCut::Incomplete, 0};
  const bool valid = FrameChecksum(bytes + KPX_CODE_OFFSET, frame.Length() + 2u) == bytes[length - 1];
  return {valid ? FrameCut::Valid : FrameCut::BadChecksum, length};
}

// Loops only over noise. A Valid or BadChecksum frame is removed and returned, and Incomplete
// leaves every byte held until the next Feed.
std::optional<FrameAssembler::Frame> FrameAssembler::Take() {
  for (;;) {
    const FrameCut cut = CutFrame(held.data(), static_cast<std::uint32_t>(held.size()));
    if (cut.kind == FrameCut::Incomplete) return std::nullopt;
    const auto end = held.begin() + cut.length;
    if (cut.kind == FrameCut::Noise) {
      held.erase(held.begin(), end);
      continue;
    }
    Frame frame{cut.kind == FrameCut::Valid, std::vector<std::uint8_t>(held.begin(), end)};
    held.erase(held.begin(), end);
    return frame;
  }
}

std::uint32_t FrameStartIn(const std::uint8_t* bytes, std::uint32_t count) {
  const std::uint8_t sync[] = {KPX_SYNC_1, KPX_SYNC_2, KPX_SYNC_3};
  // Near the end only the sync bytes that fit are compared, so 0x55 0xAA as the last two bytes
  // counts as a start.
  for (std::uint32_t at = 0; at < count; ++at) {
    const std::uint32_t known = std::min<std::uint32_t>(count - at, std::size(sync));
    if (std::equal(bytes + at, bytes + at + known, sync)) return at;
  }
  return count;
}

bool FrameAssembler::HoldsFrameStart() const {
  const auto count = static_cast<std::uint32_t>(held.size());
  return FrameStartIn(held.data(), count) < count;
}

// Example: three bytes give {0x01,0x02,0xFF}. A comma goes only between bytes, and data[i] >> 4
// and data[i] & 0x0F pick the two hex digits.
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
