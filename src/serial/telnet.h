#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "serial/port_backend.h"

// Telnet (RFC 854) with the COM-PORT-OPTION of RFC 2217, as a network line speaks it: the line's
// bytes pass through with IAC escaped, and the option talk and the port commands are answered here,
// so that nothing but line data ever reaches the device.
namespace kpx::serial {

inline constexpr std::uint8_t kIac = 255;

// One end of a telnet connection: the access server (a served line, which clients set up over
// RFC 2217) or the client (a line reached at a device server, which this end sets up).
class TelnetLine {
 public:
  enum class Side { AccessServer, Client };

  // The longest subnegotiation taken (option, command and value): every port command and a short
  // signature fit.
  static constexpr std::size_t kMaxSubnegotiation = 64;

  explicit TelnetLine(Side side);

  // What this end sends as the connection opens: the options it offers and asks for, and on the
  // client side the port settings (`settings`, no flow control, DTR and RTS raised, the server's
  // input purged). Nothing here waits for an answer: a server that never answers still serves.
  std::vector<std::uint8_t> Opening(const LineSettings& settings) const;

  // Takes received bytes: the line data among them is moved to the front of `bytes` and counted
  // in the result; whatever the other end is owed (option answers, port command answers) is
  // appended to `answers`. A telnet sequence cut between two calls is carried over. A
  // subnegotiation longer than any port command is dropped whole, up to its end, and memory stays
  // bounded however long it goes on.
  std::size_t Receive(std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& answers);

  // Appends `count` line bytes to `out` with every IAC doubled.
  static void Escape(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out);

  // Access server: the line settings the client set (115,200 8N1 until it sets any).
  const LineSettings& PeerSettings() const { return settings; }
  // The other end asked this one to stop sending (FLOWCONTROL-SUSPEND) and has not resumed.
  bool OutputSuspended() const { return suspended; }
  // The bytes held for a subnegotiation being received: never more than kMaxSubnegotiation.
  std::size_t HeldBytes() const { return sub.capacity(); }

 private:
  enum class State { Data, Iac, Will, Wont, Do, Dont, Sub, SubIac, SubTooLong, SubTooLongIac };

  State Command(std::uint8_t command);
  State Collect(std::uint8_t byte);
  bool Accepts(bool theyPerform, std::uint8_t option) const;
  void Negotiate(State verb, std::uint8_t option, std::vector<std::uint8_t>& answers);
  void Subnegotiation(std::vector<std::uint8_t>& answers);
  void PortCommand(std::uint8_t command, const std::uint8_t* value, std::size_t size,
                   std::vector<std::uint8_t>& answers);
  // SET-CONTROL: the value that results, or nothing for a value that names no setting.
  std::optional<std::uint8_t> Control(std::uint8_t value);

  Side side;
  State state = State::Data;
  // Options in force: `ours` those this end performs (it said WILL), `theirs` those the other end
  // performs (this end said DO).
  std::array<bool, 256> ours{};
  std::array<bool, 256> theirs{};
  std::vector<std::uint8_t> sub;  // the subnegotiation being received, up to kMaxSubnegotiation
  LineSettings settings{115'200, 0, 8, 0};
  bool suspended = false;
  // Access server: what the client set with SET-CONTROL and the masks, echoed on request.
  std::uint8_t flowControl = 1;  // none
  std::uint8_t breakState = 6;   // off
  std::uint8_t dtrState = 8;     // on
  std::uint8_t rtsState = 11;    // on
  std::uint8_t inboundFlow = 14; // none
  std::uint8_t lineStateMask = 0;
  std::uint8_t modemStateMask = 255;
};

}  // namespace kpx::serial
