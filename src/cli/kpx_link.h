#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial/port_backend.h"

// The controller's side of the line: requests out, replies checked.
namespace kpx::client {

using Bytes = std::vector<std::uint8_t>;

// The device answered wrongly, with an error, or not at all after the retries.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
                   std::unique_ptr<serial::PortBackend> backend = serial::MakePortBackend());

  enum class Retry { Allowed, Never };

  // Sends the request and returns its checked reply. When the reply is missing or damaged the
  // request is sent again, or `retry` instead where the protocol has a repeat command for it;
  // never for a request that must not run twice.
  Reply Request(std::uint8_t code, const Bytes& data, Expect expect, std::optional<std::uint8_t> retry = {},
                Retry retries = Retry::Allowed);
  // A request that the device does not answer (cold start).
  void Send(std::uint8_t code, const Bytes& data);
  // Any frame; the first reply frame, whatever its status, or nothing within the time-out.
  std::optional<Reply> Raw(std::uint8_t code, const Bytes& data);

  int RetriesUsed() const { return retriesUsed; }

 private:
  void Transmit(std::uint8_t code, const Bytes& data);
  void OpenOnce();
  // The next frame from the device within the time-out; `problem` says what went wrong.
  std::optional<Reply> ReceiveFrame(std::string& problem);

  std::string device;
  bool opened = false;
  std::chrono::milliseconds timeout;
  int retries;
  int retriesUsed = 0;
  std::unique_ptr<serial::PortBackend> port;
};

}  // namespace kpx::client
