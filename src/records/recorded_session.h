#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A session read back from a capture that TrafficCapture wrote: what the controller asked and
// what the device answered, request by request, for both sides to play again.
namespace kpx::records {

// Where a block request stands in its area: counted from the area's last start command, a repeat
// asking for the block before it again.
struct BlockPosition {
  char area = '\0';   // F, J or U; none where no start command was recorded
  std::string start;  // the start command: FSTART, JSTART, USTART 2
  std::uint64_t block = 0;
  std::uint64_t offset = 0;  // of the block's first byte
  std::uint32_t length = 0;
  bool again = false;  // a repeat command
};

// "block 1,562 of F since its FSTART, bytes 99,968 … 100,031".
std::string PositionText(const BlockPosition& position);

// One request of a recorded session with the reply that followed it.
struct RecordedExchange {
  std::uint64_t number = 0;           // 1 for the session's first request
  std::vector<std::uint8_t> request;  // the whole frame
  // What the device sent after the request and before the next one, as FirstReply takes it.
  std::vector<std::uint8_t> reply;
  std::optional<BlockPosition> position;  // for block requests
};

// The session in a capture file, or nothing with the reason, the file named, in `error`. A file
// that is not a pcap capture of link type 250, one cut short, and one with a "data lost" record
// are refused: a session with a gap in it cannot be played again as it was. Requests with a wrong
// checksum are left out, as the device ignored them; a reply goes with the request it followed,
// so a reply held back behind the next request is taken for that one's.
std::optional<std::vector<RecordedExchange>> ReadRecordedSession(const std::filesystem::path& path, std::string& error);
// The same from the file's bytes; `error` does not name the file.
std::optional<std::vector<RecordedExchange>> ParseRecordedSession(std::span<const std::uint8_t> file,
                                                                  std::string& error);

// The reply among the bytes that a device sent after a request: its first frame, whole or with a
// wrong checksum, or, when none is whole, the beginning of one as far as it came; empty for none.
// Line noise is no part of a reply.
struct FoundReply {
  std::vector<std::uint8_t> bytes;
  bool whole = false;   // a frame ended: no byte that comes later belongs to it
  std::size_t end = 0;  // where what follows the reply begins in `sent`
};
FoundReply FirstReply(std::span<const std::uint8_t> sent);

// "1,234,567".
std::string GroupedNumber(std::uint64_t value);

}  // namespace kpx::records
