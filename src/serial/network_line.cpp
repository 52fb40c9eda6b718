/*
 * Parses and formats the URL-style names of network lines. The scheme table ties each prefix to a
 * role and a wire, so parsing a name and building one with Name go through the same four entries.
 * Parsing finds the prefix, then SplitAddress separates host and port, checks bracketed IPv6 and
 * normalises the port. ParseServedAddress reuses the splitter with the host optional and port 0
 * allowed.
 */
#include "serial/network_line.h"

#include <string_view>

#include "protocol/whole_number.h"

namespace kpx::serial {
namespace {

struct Scheme {
  std::string_view prefix;
  NetworkLine::Role role;
  NetworkLine::Wire wire;
};

// Each role and wire pair appears once, so Name gives back the prefix that ParseNetworkLine
// matched.
constexpr Scheme kSchemes[] = {
    {"socket://", NetworkLine::Role::Reach, NetworkLine::Wire::Raw},
    {"rfc2217://", NetworkLine::Role::Reach, NetworkLine::Wire::Telnet},
    {"tcp-listen://", NetworkLine::Role::Serve, NetworkLine::Wire::Raw},
    {"rfc2217-listen://", NetworkLine::Role::Serve, NetworkLine::Wire::Telnet},
};

// "HOST:PORT" with an IPv6 host in brackets; a serve address may leave the host out.
bool SplitAddress(std::string_view text, bool hostOptional, std::string& host, std::string& port, std::string& error) {
  // The last colon splits host from port, so an IPv6 host keeps its own colons: "[::1]:5000" gives
  // host "[::1]" and port "5000".
  const std::size_t colon = text.rfind(':');
  const bool bracketed = !text.empty() && text.front() == '[';
  // For "[::1]", the last colon lies inside the brackets (']' at 4, colon at 2), so the text
  // counts as having no port.
  if (colon == std::string_view::npos || (bracketed && text.find(']') > colon)) {
    if (!hostOptional) {
      error = "no port in '" + std::string(text) + "' (HOST:PORT)";
      return false;
    }
    host.clear();
    port = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty() && !hostOptional) {
      error = "no host in '" + std::string(text) + "' (HOST:PORT)";
      return false;
    }
    const bool plainIpv6 = !bracketed && host.find(':') != std::string::npos;
    if (plainIpv6 || (bracketed && host.back() != ']')) {
      error = "an IPv6 address goes in brackets: '[" + host + "]:" + port + "'";
      return false;
    }
  }
  const auto number = WholeNumber<unsigned>(port, 10);
  // Port 0 passes only with an optional host, which is the served-address case where it means any
  // free port.
  if (!number || *number > 65'535 || (*number == 0 && !hostOptional)) {
    error = "'" + port + "' is no TCP port (1 to 65535)";
    return false;
  }
  // The port is stored in its parsed decimal form rather than as typed.
  port = std::to_string(*number);
  return true;
}

}  // namespace

std::string NetworkLine::Name() const {
  for (const Scheme& scheme : kSchemes) {
    if (scheme.role == role && scheme.wire == wire) return std::string(scheme.prefix) + host + ":" + port;
  }
  return {};
}

std::string NetworkLine::Title() const {
  if (role == Role::Reach) return Name();
  return std::string(wire == Wire::Raw ? "TCP " : "RFC 2217 ") + host + ":" + port;
}

std::string NetworkLine::ClientUrl() const {
  return std::string(wire == Wire::Raw ? "socket://" : "rfc2217://") + host + ":" + port;
}

std::optional<NetworkLine> ParseNetworkLine(const std::string& name, std::string* error) {
  for (const Scheme& scheme : kSchemes) {
    // A match at position 0 is a starts-with test.
    if (name.rfind(scheme.prefix, 0) != 0) continue;
    NetworkLine line{scheme.role, scheme.wire, {}, {}};
    std::string reason;
    if (!SplitAddress(std::string_view(name).substr(scheme.prefix.size()), false, line.host, line.port, reason)) {
      if (error != nullptr) *error = reason;
      return std::nullopt;
    }
    return line;
  }
  // No known prefix: nothing, with `error` left untouched.
  return std::nullopt;
}

bool IsNetworkLineName(const std::string& name) {
  for (const Scheme& scheme : kSchemes) {
    if (name.rfind(scheme.prefix, 0) == 0) return true;
  }
  return false;
}

bool IsLoopbackHost(const std::string& host) {
  return host.starts_with("127.") || host == "[::1]" || host == "localhost";
}

std::optional<NetworkLine> ParseServedAddress(const std::string& value, NetworkLine::Wire wire, std::string& error) {
  NetworkLine line{NetworkLine::Role::Serve, wire, {}, {}};
  if (!SplitAddress(value, true, line.host, line.port, error)) return std::nullopt;
  if (line.host.empty()) line.host = "127.0.0.1";
  return line;
}

}  // namespace kpx::serial
