/*
 * Replays a recorded session in place of the device. Each incoming frame is compared with the next
 * recorded request, and while they match the recorded reply is returned. The first mismatch, or a
 * request past the end of the record, stops the replay for good and is logged, after which ReplyTo
 * returns nothing. The helpers name a request by its command and hex bytes, and describe where the
 * expected block sat in the recording.
 */
#include "server/session_replay.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace kpx {
namespace {

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char pair[4];
    // The first byte gets no leading space, so {0x01, 0xAB} gives "01 AB"; four chars fit a space,
    // two digits and the terminator.
    std::snprintf(pair, sizeof pair, text.empty() ? "%02X" : " %02X", byte);
    text += pair;
  }
  return text;
}

std::string Named(std::span<const std::uint8_t> request) {
  const CommandInfo* command = FindCommand(request[KPX_CODE_OFFSET]);
  const std::string name = command != nullptr ? command->name : "команда " + std::to_string(request[KPX_CODE_OFFSET]);
  return name + " " + Hex(request);
}

std::string Where(const std::optional<records::BlockPosition>& position) {
  if (!position) return {};
  std::string text = ", блок " + std::to_string(position->block);
  // A zero area means the block is counted from the line's opening.
  if (position->area == '\0') {
    text += " от открытия линии";
  } else {
    text += " области ";
    text += position->area;
    text += " от её " + position->start;
  }
  // The byte range is inclusive: offset 10 with length 4 gives "10…13".
  if (position->length > 0) {
    text +=
        ", байты " + std::to_string(position->offset) + "…" + std::to_string(position->offset + position->length - 1);
  }
  return position->again ? text + ", повтор" : text;
}

}  // namespace

SessionReplay::SessionReplay(std::vector<records::RecordedExchange> recorded, LogSink& logSink)
    : session(std::move(recorded)), log(logSink) {}

std::optional<std::span<const std::uint8_t>> SessionReplay::ReplyTo(const FrameView& request) {
  // Once set, done is never cleared.
  if (done) return std::nullopt;
  // The header length plus the frame overhead covers the whole frame, so requests compare byte for
  // byte.
  const std::span<const std::uint8_t> asked(request.bytes, request.Length() + KPX_FRAME_OVERHEAD);
  if (next == session.size()) {
    done = true;
    PostLog(log, LOG_FAULT, "Повтор захвата: запрос %s (%s) сверх записанных; дальше отвечает устройство",
            std::to_string(next + 1).c_str(), Named(asked).c_str());
    return std::nullopt;
  }
  const records::RecordedExchange& expected = session[next];
  if (!std::ranges::equal(asked, expected.request)) {
    done = true;
    PostLog(log, LOG_FAULT,
            "Повтор захвата прерван на запросе %s из %s%s: пришёл %s, в записи %s; дальше отвечает устройство",
            std::to_string(next + 1).c_str(), std::to_string(session.size()).c_str(), Where(expected.position).c_str(),
            Named(asked).c_str(), Named(expected.request).c_str());
    return std::nullopt;
  }
  // The completion line is logged once; the next call takes the past-the-end branch.
  if (++next == session.size()) {
    PostLog(log, LOG_OK, "Захват повторён до конца: запросов %s", std::to_string(session.size()).c_str());
  }
  return expected.reply;
}

}  // namespace kpx
