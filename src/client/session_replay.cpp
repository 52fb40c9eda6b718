/*
 * Replays a recorded session one exchange at a time through KpxLink::Replay, and stops with a
 * ProtocolError from Differs at the first reply that is not as recorded. Bytes that arrive unasked
 * are collected by KpxLink::Stray before each request and once after the last; they are charged to
 * the exchange before them. Clock replies count as equal by their bytes before the data offset and
 * their length, unless the session compares the clock. A summary is printed only when every
 * exchange matched.
 */
#include "client/session_replay.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "client/input_file.h"
#include "protocol/frame.h"
#include "records/recorded_session.h"

namespace kpx::client {
namespace {

using records::GroupedNumber;
using records::RecordedExchange;

std::string CommandName(const Bytes& request) {
  const std::uint8_t code = FrameView{request.data()}.Code();
  if (const CommandInfo* command = FindCommand(code)) return command->name;
  char text[24];
  std::snprintf(text, sizeof text, "command 0x%02X", code);
  return text;
}

// The size check comes first, so Length is read only from a reply long enough to hold its header;
// the reply must also be exactly as long as its length field plus the frame overhead.
bool IsClockReply(const Bytes& request, const Bytes& reply) {
  return FrameView{request.data()}.Code() == KPX_CMD_RD_RTC && reply.size() > KPX_DATA_OFFSET &&
         reply.size() == FrameView{reply.data()}.Length() + KPX_FRAME_OVERHEAD;
}

// Whether `heard` answers as `recorded` did; a clock's data and checksum aside unless compared.
bool SameReply(const RecordedExchange& exchange, const Bytes& heard, bool compareClock) {
  // Whole-frame equality unless the clock is left out and both the recorded and the heard reply
  // are well-formed clock replies.
  if (compareClock || !IsClockReply(exchange.request, exchange.reply) || !IsClockReply(exchange.request, heard)) {
    return heard == exchange.reply;
  }
  // Equal sizes make std::equal read only bytes both replies hold; everything from the data offset
  // on is left out.
  return heard.size() == exchange.reply.size() &&
         std::equal(heard.begin(), heard.begin() + KPX_DATA_OFFSET, exchange.reply.begin());
}

std::string Shown(const Bytes& reply, const std::string& none) { return reply.empty() ? none : HexBytes(reply); }

// The first byte in which the replies differ, and what it is in the frame.
std::string FirstDifference(const Bytes& recorded, const Bytes& heard) {
  // Counts the leading bytes both replies share: recorded 55 AA 01 against heard 55 AA gives 2,
  // and the heard reply ends there.
  std::size_t at = 0;
  while (at < recorded.size() && at < heard.size() && recorded[at] == heard[at]) ++at;
  if (at == recorded.size() || at == heard.size()) {
    return "the replies agree for " + GroupedNumber(at) + " bytes, then one of them ends";
  }
  char bytes[48];
  std::snprintf(bytes, sizeof bytes, "0x%02X recorded, 0x%02X heard", recorded[at], heard[at]);
  std::string where = "byte " + GroupedNumber(at) + " of the reply";
  // The recorded frame's last byte is not given a data byte number; byte KPX_DATA_OFFSET + 2 shows
  // as data byte 2.
  if (at >= KPX_DATA_OFFSET && at + 1 < recorded.size())
    where += " (data byte " + GroupedNumber(at - KPX_DATA_OFFSET) + ")";
  return where + ": " + bytes;
}

[[noreturn]] void Differs(const RecordedExchange& exchange, std::size_t total, const std::string& recorded,
                          const std::string& heard, const std::string& detail) {
  std::string text = "request " + GroupedNumber(exchange.number) + " of " + GroupedNumber(total) + ", " +
                     CommandName(exchange.request);
  if (exchange.position) text += " at " + records::PositionText(*exchange.position);
  text += ", is not answered as recorded\n  request:  " + HexBytes(exchange.request) + "\n  recorded: " + recorded +
          "\n  heard:    " + heard;
  if (!detail.empty()) text += "\n  " + detail;
  throw ProtocolError(text);
}

}  // namespace

void ReplaySession(Session& session, const std::string& capture) {
  std::string error;
  // A null result means the file holds no whole session, and `error` says why.
  const auto exchanges = records::ReadRecordedSession(capture, error);
  if (!exchanges) throw UsageError(error);
  const auto timeout = session.link.Timeout();
  const std::string silence = "nothing within " + std::to_string(timeout.count()) + " ms";
  int clockReplies = 0;
  for (std::size_t i = 0; i < exchanges->size(); ++i) {
    const RecordedExchange& exchange = (*exchanges)[i];
    // Bytes that no request asked for are a difference of the exchange before: its reply, or the
    // silence recorded after it, was not all.
    if (const Bytes stray = session.link.Stray(); !stray.empty() && i > 0) {
      const RecordedExchange& before = (*exchanges)[i - 1];
      Differs(before, exchanges->size(), Shown(before.reply, "no reply"),
              Shown(before.reply, "no reply") + ", then " + HexBytes(stray), "bytes came after the reply");
    }
    // A request that the device never answers is not waited for: the next exchange hears a reply
    // to it all the same. One that went unanswered in the recording must go unanswered now.
    const bool answered = GetsReply(FrameView{exchange.request.data()}.Code());
    // A request that gets no reply returns at once, so its recorded reply should be empty.
    const Bytes heard = session.link.Replay(exchange.request, answered);
    if (SameReply(exchange, heard, session.compareClock)) {
      // Counts only the clock replies whose data went uncompared, for the summary.
      clockReplies += IsClockReply(exchange.request, exchange.reply) && !session.compareClock;
      continue;
    }
    Differs(exchange, exchanges->size(), Shown(exchange.reply, "no reply"), Shown(heard, silence),
            exchange.reply.empty() || heard.empty() ? "" : FirstDifference(exchange.reply, heard));
  }
  // Strays after the last request are the last exchange's difference, as in the loop.
  if (const Bytes stray = session.link.Stray(); !stray.empty()) {
    const RecordedExchange& last = exchanges->back();
    Differs(last, exchanges->size(), Shown(last.reply, "no reply"),
            Shown(last.reply, "no reply") + ", then " + HexBytes(stray), "bytes came after the reply");
  }
  std::printf("%s requests replayed: every reply as recorded", GroupedNumber(exchanges->size()).c_str());
  if (clockReplies > 0) {
    std::printf(" (%d clock %s compared by status and length only)", clockReplies,
                clockReplies == 1 ? "reply" : "replies");
  }
  std::printf("\n");
}

}  // namespace kpx::client
