/*
 * Reads a classic pcap capture back into the session it holds. The serial header of each record
 * tells bytes received from the controller apart from bytes the device sent. ParseRecordedSession
 * checks the file header and walks the records, feeding their bytes to SessionCutter.
 * SessionCutter cuts the controller's bytes into request frames and gathers the device's bytes
 * until the next request. When the next request starts, or the session ends, FirstReply picks the
 * reply out of what was gathered. AreaPosition follows the area start and block commands so that
 * each block request carries its place, which PositionText turns into text.
 */
#include "records/recorded_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "memory/geometry.h"
#include "protocol/frame.h"
#include "records/record_file.h"
#include "records/traffic_capture.h"

namespace kpx::records {
namespace {

constexpr std::uint32_t kMicrosecondMagic = 0xA1B2C3D4;
constexpr std::uint32_t kNanosecondMagic = 0xA1B23C4D;
constexpr std::uint32_t kPcapngMagic = 0x0A0D0D0A;
constexpr std::size_t kFileHead = 24;
// Each pcap record opens with a 16-byte header: its word at 8 is the kept length and its word at
// 12 is the length on the line.
constexpr std::size_t kRecordHead = 16;
// The serial header that opens each record's data; its byte at kEventOffset tells which event the
// record holds.
constexpr std::uint32_t kSerialHead = 12;
constexpr std::size_t kEventOffset = 8;  // within the serial header

// Reads four bytes least significant first: bytes 04 03 02 01 at `at` give 0x01020304.
std::uint32_t Little(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i > 0; --i) value = (value << 8) | bytes[at + i - 1];
  return value;
}

// Reverses the byte order for captures written with the other one: 0x01020304 becomes 0x04030201.
std::uint32_t Swapped(std::uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

std::string Hex(std::uint32_t value) {
  char text[16];
  // %02X pads to at least two hex digits: 5 gives "0x05".
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// Counts block requests from the area's last start command. Each read or write block takes the
// next number and begins where the previous one ended. A repeat keeps the previous block's number
// and offset but carries its own length.
class AreaPosition {
 public:
  std::optional<BlockPosition> Of(const FrameView& request) {
    switch (request.Code()) {
      case KPX_CMD_FSTART: Start('F', "FSTART"); return std::nullopt;
      case KPX_CMD_JSTART: Start('J', "JSTART"); return std::nullopt;
      case KPX_CMD_USTART: Start('U', "USTART " + std::to_string(request.DataByte(0))); return std::nullopt;
      case KPX_CMD_RDBLOCK:
      case KPX_CMD_WRBLOCK:
        // After FSTART, three 64-byte blocks give block 0 at offset 0, block 1 at 64 and block 2
        // at 128.
        last.block = nextBlock++;
        last.offset = offset;
        last.length = LengthOf(request);
        last.again = false;
        offset += last.length;
        return last;
      // A repeat neither counts a block nor moves the offset, so the next new block follows the
      // one repeated.
      case KPX_CMD_RDREPEAT:
      case KPX_CMD_WRREPEAT: {
        BlockPosition repeat = last;
        repeat.length = LengthOf(request);
        repeat.again = true;
        return repeat;
      }
      default: return std::nullopt;
    }
  }

 private:
  // A read of length 0 asks for the default block.
  static std::uint32_t LengthOf(const FrameView& request) {
    const bool read = request.Code() == KPX_CMD_RDBLOCK || request.Code() == KPX_CMD_RDREPEAT;
    return read && request.Length() == 0 ? KPX_DEFAULT_BLOCK : request.Length();
  }

  // Every start command resets the count and the offset, so positions are measured from the most
  // recent start; blocks before it are forgotten.
  void Start(char name, std::string command) {
    last = BlockPosition{};
    last.area = name;
    last.start = std::move(command);
    nextBlock = offset = 0;
  }

  BlockPosition last;
  std::uint64_t nextBlock = 0;
  std::uint64_t offset = 0;
};

// The controller's bytes cut into requests, each then taking what the device sent until the next.
class SessionCutter {
 public:
  // Bytes are held across calls, so a frame split between two records is cut once it is whole.
  // Incomplete stops the loop and keeps those bytes for the next call.
  void Received(std::span<const std::uint8_t> bytes) {
    held.insert(held.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    for (;;) {
      const FrameCut cut = CutFrame(held.data() + at, static_cast<std::uint32_t>(held.size() - at));
      if (cut.kind == FrameCut::Incomplete) break;
      // A valid frame ends the exchange before it and opens a new one. Any other complete cut is
      // skipped by its length and never recorded as a request.
      if (cut.kind == FrameCut::Valid) {
        EndExchange();
        RecordedExchange next;
        next.number = exchanges.size() + 1;
        next.request.assign(held.begin() + static_cast<std::ptrdiff_t>(at),
                            held.begin() + static_cast<std::ptrdiff_t>(at + cut.length));
        next.position = position.Of(FrameView{next.request.data()});
        exchanges.push_back(std::move(next));
      }
      at += cut.length;
    }
    // Everything already cut is dropped at once, leaving only an incomplete tail.
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Before the first request nothing was asked: what the device sent then answers nothing.
  void Sent(std::span<const std::uint8_t> bytes) {
    if (!exchanges.empty()) sent.insert(sent.end(), bytes.begin(), bytes.end());
  }

  // Gives the last request its reply. Incomplete request bytes still held are dropped.
  std::vector<RecordedExchange> Finish() {
    EndExchange();
    return std::move(exchanges);
  }

 private:
  void EndExchange() {
    // Only the first frame of what the device sent becomes the reply; later frames before the next
    // request are not kept.
    if (!exchanges.empty()) exchanges.back().reply = FirstReply(sent).bytes;
    sent.clear();
  }

  std::vector<std::uint8_t> held;
  std::vector<std::uint8_t> sent;
  std::vector<RecordedExchange> exchanges;
  AreaPosition position;
};

}  // namespace

// The byte range is inclusive: offset 99,968 with length 64 gives "bytes 99,968 … 100,031". A zero
// length leaves the range out.
std::string PositionText(const BlockPosition& position) {
  std::string text = "block " + GroupedNumber(position.block);
  if (position.area == '\0') {
    text += " since the line opened (no area start recorded)";
  } else {
    text += " of ";
    text += position.area;
    text += " since its " + position.start;
  }
  if (position.length > 0) {
    text += ", bytes " + GroupedNumber(position.offset) + " … " + GroupedNumber(position.offset + position.length - 1);
  }
  return position.again ? text + ", asked again" : text;
}

std::string GroupedNumber(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // A comma goes before each digit that has a multiple of three digits after it: in 1234567
    // these are the second and fifth digits, giving "1,234,567".
    if (at > 0 && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

// Noise is skipped, and the first cut that is not noise decides the result. Any complete cut,
// valid or not, is returned whole and ends at at plus its length.
FoundReply FirstReply(std::span<const std::uint8_t> sent) {
  std::size_t at = 0;
  while (at < sent.size()) {
    const auto left = static_cast<std::uint32_t>(sent.size() - at);
    const FrameCut cut = CutFrame(sent.data() + at, left);
    if (cut.kind == FrameCut::Noise) {
      at += cut.length;
      continue;
    }
    if (cut.kind == FrameCut::Incomplete) {
      const std::size_t start = at + FrameStartIn(sent.data() + at, left);
      // An unfinished frame takes everything from where FrameStartIn finds its start to the end,
      // so `end` is the whole size.
      return {{sent.begin() + static_cast<std::ptrdiff_t>(start), sent.end()}, false, sent.size()};
    }
    const auto begin = sent.begin() + static_cast<std::ptrdiff_t>(at);
    return {{begin, begin + cut.length}, true, at + cut.length};
  }
  // Only noise, or nothing at all: an empty reply that is not whole.
  return {{}, false, sent.size()};
}

std::optional<std::vector<RecordedExchange>> ParseRecordedSession(std::span<const std::uint8_t> file,
                                                                  std::string& error) {
  // Four bytes are enough for the magic alone; the full header length is checked only once the
  // magic is known, so a short file that is not pcap gets the plainer message.
  if (file.size() < 4) {
    error = "is not a pcap capture: it holds " + std::to_string(file.size()) + " bytes";
    return std::nullopt;
  }
  const std::uint32_t magic = Little(file, 0);
  // A magic that reads byte-swapped means the capture was written with the other byte order; every
  // later word is then swapped back through `word`.
  const bool swapped = magic == Swapped(kMicrosecondMagic) || magic == Swapped(kNanosecondMagic);
  if (magic == kPcapngMagic) {
    error = "is a pcapng capture: save it as pcap (Wireshark: File, Save As, \"Wireshark/tcpdump - pcap\")";
    return std::nullopt;
  }
  if (magic != kMicrosecondMagic && magic != kNanosecondMagic && !swapped) {
    error = "is not a pcap capture";
    return std::nullopt;
  }
  const auto word = [&](std::size_t at) { return swapped ? Swapped(Little(file, at)) : Little(file, at); };
  if (file.size() < kFileHead) {
    error = "is cut short in its header";
    return std::nullopt;
  }
  // The link type is the file header's word at offset 20.
  if (const std::uint32_t linkType = word(20); linkType != kSerialLinkType) {
    error = "holds link type " + std::to_string(linkType) + ", not " + std::to_string(kSerialLinkType) +
            " (serial data with its direction, as --capture writes it)";
    return std::nullopt;
  }
  SessionCutter session;
  std::uint64_t number = 1;
  // Each record advances by its header plus its kept length. That length is bounds-checked inside
  // the loop before the step uses it, and `number` counts records from 1 for the messages.
  for (std::size_t at = kFileHead; at < file.size(); at += kRecordHead + word(at + 8), ++number) {
    const std::string record = "record " + GroupedNumber(number);
    // Written as subtractions from file.size(), so a huge kept length cannot wrap a sum around
    // past the end.
    if (file.size() - at < kRecordHead || file.size() - at - kRecordHead < word(at + 8)) {
      error = "is cut short in " + record;
      return std::nullopt;
    }
    const std::uint32_t kept = word(at + 8);
    if (kept < kSerialHead) {
      error = "is not serial data with its direction: " + record + " is shorter than its 12-byte header";
      return std::nullopt;
    }
    // A record that kept fewer bytes than were on the line misses part of the session, so it is
    // refused rather than played short.
    if (kept < word(at + 12)) {
      error = "holds only " + std::to_string(kept) + " of the " + std::to_string(word(at + 12)) + " bytes of " +
              record + ": the session cannot be played as it was";
      return std::nullopt;
    }
    const std::size_t serial = at + kRecordHead;
    const auto bytes = file.subspan(serial + kSerialHead, kept - kSerialHead);
    switch (const std::uint8_t event = file[serial + kEventOffset]) {
      case kEventReceived: session.Received(bytes); break;
      case kEventSent: session.Sent(bytes); break;
      case kEventDataLost:
        error = "marks data lost at " + record + ": the capture misses part of the session";
        return std::nullopt;
      default:
        error = "holds event " + Hex(event) + " in " + record + ", neither bytes received nor sent";
        return std::nullopt;
    }
  }
  std::vector<RecordedExchange> exchanges = session.Finish();
  // A capture with only device bytes, or only noise, gives no request and is refused.
  if (exchanges.empty()) {
    error = "holds no request";
    return std::nullopt;
  }
  return exchanges;
}

std::optional<std::vector<RecordedExchange>> ReadRecordedSession(const std::filesystem::path& path,
                                                                 std::string& error) {
  const std::string name = "the capture " + PathText(path);
  std::error_code unknown;  // left for the opening to tell
  // A folder is refused by name. If the check itself fails, its error is ignored and the open
  // below tells what is wrong.
  if (std::filesystem::is_directory(path, unknown)) {
    error = name + " is a folder";
    return std::nullopt;
  }
  // errno is cleared so that a read failing without a system error reports EIO instead of a stale
  // code.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file;
  char chunk[65'536];
  while (in && in.read(chunk, sizeof chunk).gcount() > 0) file.insert(file.end(), chunk, chunk + in.gcount());
  // Success needs end of file reached on a stream that is not bad. A file that failed to open
  // never reaches end of file and fails here too.
  if (in.bad() || !in.eof()) {
    error = "cannot read " + name + ": " + std::strerror(errno != 0 ? errno : EIO);
    return std::nullopt;
  }
  auto exchanges = ParseRecordedSession(file, error);
  // The parse reason is prefixed with the file's name, as in "the capture x.pcap holds no
  // request".
  if (!exchanges) error = name + " " + error;
  return exchanges;
}

}  // namespace kpx::records
