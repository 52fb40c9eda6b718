#pragma once

#include <optional>
#include <string>

// A line over the network, named as a URL wherever a port name goes: a line reached at a device
// server ("socket://HOST:PORT", "rfc2217://HOST:PORT") or one served to a client
// ("tcp-listen://ADDR:PORT", "rfc2217-listen://ADDR:PORT").
namespace kpx::serial {

struct NetworkLine {
  enum class Role { Serve, Reach };
  enum class Wire { Raw, Telnet };  // raw TCP, or telnet with the port commands of RFC 2217
  Role role = Role::Serve;
  Wire wire = Wire::Raw;
  std::string host;  // an IPv6 address in brackets
  std::string port;

  std::string Name() const;
  // How a port list shows the line: "TCP 127.0.0.1:5000", "RFC 2217 127.0.0.1:5000", or the URL
  // of a line reached at a device server.
  std::string Title() const;
  // The URL that a client such as pyserial opens to reach a served line.
  std::string ClientUrl() const;
};

// The line that `name` names; nothing when it is no network line's name. A name that starts as
// one but is malformed (no port, a port out of range) gives nothing as well, with the reason.
std::optional<NetworkLine> ParseNetworkLine(const std::string& name, std::string* error = nullptr);
bool IsNetworkLineName(const std::string& name);

// A served line from "[ADDR:]PORT" as the command line gives it: the loopback address when no
// address is given. Port 0 takes any free port.
std::optional<NetworkLine> ParseServedAddress(const std::string& value, NetworkLine::Wire wire, std::string& error);

// Whether `host` (an IPv6 address in brackets) is this machine's loopback address, which only
// programs on this machine reach.
bool IsLoopbackHost(const std::string& host);

}  // namespace kpx::serial
