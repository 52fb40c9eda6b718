#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/log_sink.h"
#include "serial/network_backend.h"
#include "serial/port_backend.h"

// The controller's side of the line: requests out, replies checked.
namespace kpx::client {

using Bytes = std::vector<std::uint8_t>;

// "55 AA 01": the bytes in hexadecimal, a space between them.
std::string HexBytes(const Bytes& bytes);

// The device answered wrongly, with an error, or not at all after the retries.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply came outside its exchange: it may have passed for another request's reply, so nothing
// taken since the area's start command can be trusted. The next request waits for the line to
// fall quiet before it is sent.
class OutOfStep : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// The port could not be opened.
class PortUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Reply {
  std::uint8_t status = 0;
  Bytes data;
  Bytes frame;
  // The answer is a later attempt's: the first request's reply was lost or damaged.
  bool repeated = false;
  // Nothing at all came back to the first request, which may then have been lost on its way or
  // run with its reply lost: a repeat command answers as if it ran or as if it never did.
  bool doubtful = false;
};

// What a request expects back; a reply that differs is retried, an error reply is final.
struct Expect {
  std::uint8_t status;
  std::optional<std::uint8_t> length;
};

class KpxLink {
 public:
  // The device is opened (exclusive, raw 8N1 at 115,200 baud) with the first request, so that a
  // command line found wrong never touches the port; PortUnavailable when it cannot be.
  explicit KpxLink(std::string device, std::chrono::milliseconds timeout, int retries,
                   std::unique_ptr<serial::PortBackend> backend = serial::MakeLineBackend(serial::MakePortBackend()));

  enum class Retry { Allowed, Never };

  // Sends the request and returns its checked reply. When the reply is missing or damaged the
  // request is sent again once the line has fallen quiet, or `retry` instead where the protocol
  // has a repeat command for it; never for a request that must not run twice, which takes its
  // reply when that comes late. OutOfStep when a reply shows up outside its exchange.
  Reply Request(std::uint8_t code, const Bytes& data, Expect expect, std::optional<std::uint8_t> retry = {},
                Retry retries = Retry::Allowed);
  // A request that the device does not answer (cold start).
  void Send(std::uint8_t code, const Bytes& data);
  // Any frame; the first reply frame, whatever its status, or nothing within the time-out.
  std::optional<Reply> Raw(std::uint8_t code, const Bytes& data);

  // For a replay: `frame` sent as it is, once (a repeat would hide a difference), and what came
  // back within the time-out as records::FirstReply takes it; nothing is waited for when
  // `awaitReply` is false.
  Bytes Replay(const Bytes& frame, bool awaitReply);
  // What came outside any exchange since the last one: after its reply, or since; not waited for.
  Bytes Stray();

  // After the last request of an area: OutOfStep when a reply still waits, or, once any exchange
  // has gone wrong, still comes before the line falls quiet. A stray reply taken for a later
  // request leaves that request's own reply to show up here.
  void Settle();

  int RetriesUsed() const { return retriesUsed; }
  std::chrono::milliseconds Timeout() const { return timeout; }

  // Every request sent, every frame heard and every exchange that went wrong also go to `sink` as
  // log lines, as the emulator logs its side; null for none.
  void LogTo(LogSink* sink) { log = sink; }
  void Log(LogLevel level, std::string text);

 private:
  // What one exchange heard: the reply, or why there is none; the bytes after it.
  struct Heard {
    std::optional<Reply> reply;
    bool missing = false;  // nothing whole came in time, so the reply may still come
    std::string problem;
    FrameAssembler rest;  // what came after the reply
  };

  void Transmit(std::uint8_t code, const Bytes& data);
  void OpenOnce();
  Heard ReceiveFrame();
  // Adds what arrives within `limit` to `bytes`; false when nothing did.
  bool ReadInto(FrameAssembler& frames, std::chrono::milliseconds limit);
  bool ReadInto(Bytes& bytes, std::chrono::milliseconds limit);
  // What arrives within `limit`, logged as heard; false when nothing did.
  bool ReadChunk(std::uint8_t (&buffer)[512], std::uint32_t& count, std::chrono::milliseconds limit);
  FrameAssembler TakeWaiting();
  // `heard` and whatever comes until the line has been quiet for one reply time-out.
  FrameAssembler AwaitQuiet(FrameAssembler heard);
  [[noreturn]] void LoseStep(const std::string& why);

  std::string device;
  bool opened = false;
  bool purged = false;    // what waited before the first request
  bool resync = false;    // the next request waits for the line to fall quiet
  bool troubled = false;  // an exchange went wrong: a stray reply may still be on its way
  std::chrono::milliseconds timeout;
  int retries;
  int retriesUsed = 0;
  std::unique_ptr<serial::PortBackend> port;
  LogSink* log = nullptr;
  FrameAssembler heardForLog;  // every byte that came, cut into frames for the log alone
  Bytes afterReply;            // what a replayed request's reply was followed by
};

}  // namespace kpx::client
