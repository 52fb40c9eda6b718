/*
 * Exchanges request and reply frames with a device over a serial port. The port is opened on the
 * first send and stays open for later ones. Each request has its stale input purged, is framed and
 * written, and then bytes are gathered until they form one whole frame or the reply time-out runs
 * out. Request repeats this up to the allowed number of attempts and checks each reply's status
 * and data length. Send and Raw do a single exchange without those checks.
 */
#include "cli/kpx_link.h"

#include <cstdio>

#include "protocol/frame.h"

namespace kpx::client {
namespace {

using Clock = std::chrono::steady_clock;

// Two uppercase hexadecimal digits for error messages: 0x0A gives "0A".
std::string Hex(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

}  // namespace

KpxLink::KpxLink(std::string portDevice, std::chrono::milliseconds replyTimeout, int retryCount,
                 std::unique_ptr<serial::PortBackend> backend)
    : device(std::move(portDevice)), timeout(replyTimeout), retries(retryCount), port(std::move(backend)) {}

void KpxLink::OpenOnce() {
  // Set only after every step below succeeds, so a failed open is tried again in full by the next
  // Transmit.
  if (opened) return;
  serial::CommTimeouts limits;
  // Where the driver times reads: one waits for its first byte as long as the reply time-out
  // lets it, and ends as soon as the line goes quiet.
  limits.readInterval = 1;
  limits.writeTotalPerByte = 1;
  limits.writeTotalConstant = 100;
  if (!port->Open(device) || !port->SetTimeouts(limits) || !port->ReadLineSettings() ||
      !port->WriteLineSettings({115'200, 0, 8, 0})) {
    throw PortUnavailable("cannot open " + device + ": " + serial::SystemErrorText(-1));
  }
  opened = true;
}

void KpxLink::Transmit(std::uint8_t code, const Bytes& data) {
  OpenOnce();
  // Whatever waits unread (a late reply to an earlier attempt) would pass for this one's reply.
  port->PurgeInput();
  std::uint8_t frame[KPX_MAX_FRAME];
  const std::uint32_t length = BuildFrame(code, data.data(), static_cast<std::uint8_t>(data.size()), frame);
  std::uint32_t written = 0;
  if (!port->Write(frame, length, written)) throw ProtocolError("cannot send: " + serial::SystemErrorText(-1));
}

std::optional<Reply> KpxLink::ReceiveFrame(std::string& problem) {
  // One deadline for the whole reply, so a frame that arrives in pieces gets no extra time per
  // piece.
  const auto deadline = Clock::now() + timeout;
  Bytes pending;
  for (;;) {
    std::uint32_t frameLength = 0;
    const FrameState state =
        pending.empty() ? FrameState::Incomplete
                        : InspectFrame(pending.data(), static_cast<std::uint32_t>(pending.size()), frameLength);
    if (state == FrameState::NotAtSync) {
      // Bytes before a frame start are dropped one by one: noise then a frame takes one pass per
      // noise byte before the frame is inspected.
      pending.erase(pending.begin());
      continue;
    }
    if (state == FrameState::BadChecksum) {
      problem = "reply with a wrong checksum";
      return std::nullopt;
    }
    if (state == FrameState::Valid) {
      Reply reply;
      // Bytes read past this frame are discarded with `pending`.
      reply.frame.assign(pending.begin(), pending.begin() + frameLength);
      reply.status = reply.frame[3];
      // The data runs from byte 5 up to, but not including, the frame's last byte.
      reply.data.assign(reply.frame.begin() + 5, reply.frame.end() - 1);
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !port->WaitForData(left)) {
      problem = pending.empty() ? "no reply" : "incomplete reply";
      return std::nullopt;
    }
    std::uint8_t buffer[512];
    const serial::ReadResult got = port->Read(buffer, sizeof buffer);
    // A lost line throws instead of returning, so Request does not spend its retries on it.
    if (got.status == serial::ReadStatus::HungUp || got.status == serial::ReadStatus::Failed) {
      throw ProtocolError("the line was lost: " + serial::SystemErrorText(-1));
    }
    pending.insert(pending.end(), buffer, buffer + got.count);
  }
}

Reply KpxLink::Request(std::uint8_t code, const Bytes& data, Expect expect, std::optional<std::uint8_t> retry,
                       Retry allowed) {
  std::string problem;
  // With retries set to 3 there are 4 sends; with Retry::Never there is just 1.
  const int attempts = allowed == Retry::Allowed ? retries + 1 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) ++retriesUsed;
    // The first attempt always sends `code`; later ones send `retry` when one is given.
    Transmit(attempt > 0 && retry ? *retry : code, data);
    std::optional<Reply> reply = ReceiveFrame(problem);
    if (!reply) continue;
    // An unexpected error reply ends the request at once, with no further attempts.
    if (reply->status == KPX_REPLY_ERROR && expect.status != KPX_REPLY_ERROR) {
      throw ProtocolError("the device answered ERROR to command 0x" + Hex(code));
    }
    if (reply->status != expect.status) {
      problem = "reply status 0x" + Hex(reply->status) + " instead of 0x" + Hex(expect.status);
      continue;
    }
    if (expect.length && reply->data.size() != *expect.length) {
      problem =
          "reply of " + std::to_string(reply->data.size()) + " data bytes instead of " + std::to_string(*expect.length);
      continue;
    }
    return *reply;
  }
  // `problem` holds the last attempt's reason; with Retry::Never the message says 0 retries.
  throw ProtocolError(problem + " to command 0x" + Hex(code) + " after " + std::to_string(attempts - 1) + " retries");
}

void KpxLink::Send(std::uint8_t code, const Bytes& data) { Transmit(code, data); }

std::optional<Reply> KpxLink::Raw(std::uint8_t code, const Bytes& data) {
  // The reply's status and length go unchecked, and the reason for a missing reply is not passed
  // on.
  Transmit(code, data);
  std::string problem;
  return ReceiveFrame(problem);
}

}  // namespace kpx::client
