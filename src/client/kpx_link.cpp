#include "client/kpx_link.h"

#include <cstdio>
#include <utility>

#include "protocol/frame.h"
#include "records/recorded_session.h"

namespace kpx::client {
namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

std::string CommandName(std::uint8_t code) {
  const CommandInfo* command = FindCommand(code);
  return command != nullptr ? command->name : "command 0x" + Hex(code);
}

// A reply's line: its level by its status, its status's name and its bytes.
std::pair<LogLevel, std::string> ReplyLine(const FrameAssembler::Frame& frame) {
  if (!frame.valid) return {LOG_FAULT, "reply with a wrong checksum: " + HexBytes(frame.bytes)};
  const std::uint8_t status = FrameView{frame.bytes.data()}.Code();
  switch (status) {
    case KPX_REPLY_DATA: return {LOG_OK, "KPX_REPLY_DATA: " + HexBytes(frame.bytes)};
    case KPX_REPLY_OK: return {LOG_OK, "KPX_REPLY_OK: " + HexBytes(frame.bytes)};
    case KPX_REPLY_PING: return {LOG_OK, "KPX_REPLY_PING: " + HexBytes(frame.bytes)};
    case KPX_REPLY_ERROR: return {LOG_ERROR, "KPX_REPLY_ERROR: " + HexBytes(frame.bytes)};
    default: return {LOG_FAULT, "reply status 0x" + Hex(status) + ": " + HexBytes(frame.bytes)};
  }
}

Reply MakeReply(std::vector<std::uint8_t> frame) {
  Reply reply;
  reply.frame = std::move(frame);
  const FrameView view{reply.frame.data()};
  reply.status = view.Code();
  reply.data.assign(view.Data(), view.Data() + view.Length());
  return reply;
}

// Why the reply is not the one expected; empty when it is. An error reply ends the request.
std::string Mismatch(const Reply& reply, Expect expect, std::uint8_t code) {
  if (reply.status == KPX_REPLY_ERROR && expect.status != KPX_REPLY_ERROR) {
    throw ProtocolError("the device answered ERROR to command 0x" + Hex(code));
  }
  if (reply.status != expect.status) {
    return "reply status 0x" + Hex(reply.status) + " instead of 0x" + Hex(expect.status);
  }
  if (expect.length && reply.data.size() != *expect.length) {
    return "reply of " + std::to_string(reply.data.size()) + " data bytes instead of " + std::to_string(*expect.length);
  }
  return {};
}

// The frames that came, whole, damaged or cut off by their end; `first` receives the first one
// when it is whole. Whatever lies between frames is line noise.
int CountFrames(FrameAssembler frames, std::optional<Reply>* first = nullptr) {
  int count = 0;
  while (auto frame = frames.Take()) {
    if (first && count == 0 && frame->valid) *first = MakeReply(std::move(frame->bytes));
    ++count;
  }
  return frames.HoldsFrameStart() ? count + 1 : count;
}

}  // namespace

std::string HexBytes(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += Hex(byte);
  }
  return text;
}

KpxLink::KpxLink(std::string portDevice, std::chrono::milliseconds replyTimeout, int retryCount,
                 std::unique_ptr<serial::PortBackend> backend)
    : device(std::move(portDevice)), timeout(replyTimeout), retries(retryCount), port(std::move(backend)) {}

void KpxLink::OpenOnce() {
  if (opened) return;
  serial::CommTimeouts limits;
  // Where the driver times reads: one waits for its first byte as long as the reply time-out
  // lets it, and ends as soon as the line goes quiet.
  limits.readInterval = 1;
  limits.writeTotalPerByte = 1;
  limits.writeTotalConstant = 100;
  serial::PortResult step = port->Open(device);
  if (step.Ok()) step = port->SetTimeouts(limits);
  if (step.Ok()) step = port->ReadLineSettings();
  if (step.Ok()) step = port->WriteLineSettings({115'200, 0, 8, 0});
  if (!step.Ok()) throw PortUnavailable("cannot open " + device + ": " + step.text);
  opened = true;
}

bool KpxLink::ReadChunk(std::uint8_t (&buffer)[512], std::uint32_t& count, std::chrono::milliseconds limit) {
  if (!port->WaitForData(limit)) return false;
  const serial::ReadResult got = port->Read(buffer, sizeof buffer);
  if (got.status == serial::ReadStatus::HungUp || got.status == serial::ReadStatus::Failed) {
    throw ProtocolError("the line was lost: " + got.problem.text);
  }
  count = got.count;
  if (log != nullptr) {
    heardForLog.Feed(buffer, got.count);
    while (const auto frame = heardForLog.Take()) {
      auto [level, text] = ReplyLine(*frame);
      log->Post(level, std::move(text));
    }
  }
  return true;
}

bool KpxLink::ReadInto(FrameAssembler& frames, std::chrono::milliseconds limit) {
  std::uint8_t buffer[512];
  std::uint32_t count = 0;
  if (!ReadChunk(buffer, count, limit)) return false;
  frames.Feed(buffer, count);
  return true;
}

bool KpxLink::ReadInto(Bytes& bytes, std::chrono::milliseconds limit) {
  std::uint8_t buffer[512];
  std::uint32_t count = 0;
  if (!ReadChunk(buffer, count, limit)) return false;
  bytes.insert(bytes.end(), buffer, buffer + count);
  return true;
}

FrameAssembler KpxLink::TakeWaiting() {
  FrameAssembler waiting;
  // Bounded: a line that keeps talking is looked at again before the next request.
  for (int reads = 0; reads < 8 && ReadInto(waiting, std::chrono::milliseconds(0)); ++reads) {
  }
  return waiting;
}

FrameAssembler KpxLink::AwaitQuiet(FrameAssembler heard) {
  // No device talks for ever: a line that never falls quiet carries nothing worth waiting for.
  const auto giveUp = Clock::now() + 10 * timeout;
  while (ReadInto(heard, timeout)) {
    if (Clock::now() > giveUp) throw ProtocolError("the line does not fall quiet");
  }
  return heard;
}

void KpxLink::Log(LogLevel level, std::string text) {
  if (log != nullptr) log->Post(level, std::move(text));
}

void KpxLink::LoseStep(const std::string& why) {
  Log(LOG_FAULT, why);
  troubled = true;
  resync = true;
  throw OutOfStep(why);
}

void KpxLink::Transmit(std::uint8_t code, const Bytes& data) {
  OpenOnce();
  if (!purged) {
    // Whatever waits before the first request answers nothing of ours.
    port->PurgeInput();
    purged = true;
  } else if (resync) {
    resync = false;
    AwaitQuiet({});
  } else if (CountFrames(TakeWaiting()) > 0) {
    // Every exchange before this one has ended: a reply now answers none of them in its turn,
    // and a silent purge would let its twin pass for this request's reply.
    LoseStep("a reply came outside its exchange");
  }
  // The log cuts frames as the exchange does: a cut reply's bytes would otherwise spoil the next.
  heardForLog.Clear();
  std::uint8_t frame[KPX_MAX_FRAME];
  const std::uint32_t length = BuildFrame(code, data.data(), static_cast<std::uint8_t>(data.size()), frame);
  std::uint32_t written = 0;
  if (const serial::PortResult sent = port->Write(frame, length, written); !sent.Ok()) {
    throw ProtocolError("cannot send: " + sent.text);
  }
  if (log != nullptr) log->Post(LOG_COMMAND, CommandName(code) + ": " + HexBytes(Bytes(frame, frame + length)));
}

KpxLink::Heard KpxLink::ReceiveFrame() {
  const auto deadline = Clock::now() + timeout;
  Heard heard;
  for (;;) {
    if (auto frame = heard.rest.Take()) {
      if (frame->valid) {
        heard.reply = MakeReply(std::move(frame->bytes));
      } else {
        heard.problem = "reply with a wrong checksum";
      }
      return heard;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !ReadInto(heard.rest, left)) {
      heard.problem = heard.rest.HoldsFrameStart() ? "incomplete reply" : "no reply";
      heard.missing = true;
      return heard;
    }
  }
}

Reply KpxLink::Request(std::uint8_t code, const Bytes& data, Expect expect, std::optional<std::uint8_t> retry,
                       Retry allowed) {
  const int attempts = allowed == Retry::Allowed ? retries + 1 : 1;
  // Attempts whose reply has not shown up: each may still bring one, and no more than one.
  int unanswered = 0;
  bool firstUnheard = false;
  std::string problem;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) ++retriesUsed;
    const std::uint8_t sent = attempt > 0 && retry ? *retry : code;
    Transmit(sent, data);
    Heard heard = ReceiveFrame();
    problem = heard.reply ? Mismatch(*heard.reply, expect, code) : heard.problem;
    if (problem.empty()) {
      // Two replies to one request: one of them answers an earlier one.
      if (CountFrames(heard.rest) > 0) LoseStep("a second reply came behind a reply");
      heard.reply->repeated = attempt > 0;
      heard.reply->doubtful = firstUnheard;
      return *heard.reply;
    }
    Log(LOG_FAULT, problem + " to " + CommandName(sent));
    troubled = true;
    if (heard.missing) ++unanswered;
    // Sent again before the line has fallen quiet, the request would take the late reply for its own.
    std::optional<Reply> late;
    const int frames = CountFrames(AwaitQuiet(std::move(heard.rest)), &late);
    if (frames > unanswered) LoseStep("more replies came than requests were sent");
    if (attempt == 0) firstUnheard = heard.missing && frames == 0;
    unanswered -= frames;
    if (allowed == Retry::Never && frames == 1 && late && Mismatch(*late, expect, code).empty()) return *late;
  }
  throw ProtocolError(problem + " to command 0x" + Hex(code) + " after " + std::to_string(attempts - 1) + " retries");
}

void KpxLink::Send(std::uint8_t code, const Bytes& data) { Transmit(code, data); }

std::optional<Reply> KpxLink::Raw(std::uint8_t code, const Bytes& data) {
  Transmit(code, data);
  return ReceiveFrame().reply;
}

Bytes KpxLink::Replay(const Bytes& frame, bool awaitReply) {
  OpenOnce();
  if (!purged) {
    port->PurgeInput();
    purged = true;
  }
  heardForLog.Clear();
  std::uint32_t written = 0;
  if (const serial::PortResult sent = port->Write(frame.data(), static_cast<std::uint32_t>(frame.size()), written);
      !sent.Ok()) {
    throw ProtocolError("cannot send: " + sent.text);
  }
  if (log != nullptr) log->Post(LOG_COMMAND, CommandName(FrameView{frame.data()}.Code()) + ": " + HexBytes(frame));
  if (!awaitReply) return {};
  const auto deadline = Clock::now() + timeout;
  Bytes heard;
  for (;;) {
    if (const records::FoundReply reply = records::FirstReply(heard); reply.whole) {
      afterReply.assign(heard.begin() + static_cast<std::ptrdiff_t>(reply.end), heard.end());
      return reply.bytes;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !ReadInto(heard, left)) return records::FirstReply(heard).bytes;
  }
}

Bytes KpxLink::Stray() {
  Bytes stray = std::exchange(afterReply, {});
  if (!opened) return stray;
  // Bounded: a line that keeps talking has shown what it does.
  for (int reads = 0; reads < 8 && ReadInto(stray, std::chrono::milliseconds(0)); ++reads) {
  }
  return stray;
}

void KpxLink::Settle() {
  if (!opened) return;
  if (CountFrames(troubled ? AwaitQuiet({}) : TakeWaiting()) > 0) LoseStep("a reply came after the last request's");
}

}  // namespace kpx::client
