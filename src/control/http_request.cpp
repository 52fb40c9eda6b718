/*
 * Finds where the first HTTP/1.x request in a connection's buffered bytes ends and parses it,
 * without consuming anything. CutRequest skips leading blank lines, reads the head line by line
 * under the header byte limit, hands the target to ParseTarget to split and decode, and collects
 * lower-cased headers. Framing headers then decide whether the body has come whole: NeedMore,
 * Refused with a status and reason, or Whole with the bytes to drop.
 */
#include "control/http_request.h"

#include <algorithm>
#include <optional>

namespace kpx::control {
namespace {

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // Besides letters and digits, these are the only characters HTTP allows in a token, so a method
  // or header name holding a space, colon or slash fails.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

// ASCII only, independent of locale: bytes outside A to Z, including those of UTF-8, pass
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), Lower);
  return lowered;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A NUL decoded into a path or a query would cut it short for whoever takes it as a C string.
std::optional<std::string> PercentDecoded(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '%') {
      // Two hex digits must follow the '%': for "a%4", at is 1 and 1 + 2 >= 3, so it fails; "%41"
      // gives 4 * 16 + 1 = 65.
      if (at + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[at + 1]);
      const int low = HexValue(text[at + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      if (c == '\0') return std::nullopt;
      at += 2;
    } else if (c == '+' && plusIsSpace) {
      c = ' ';
    }
    decoded.push_back(c);
  }
  return decoded;
}

// Tokens of a comma-separated header value, in lower case.
std::vector<std::string> ListTokens(std::string_view value) {
  std::vector<std::string> tokens;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // Without a comma, substr takes the rest; empty items, as in "a,,b", are skipped, so "
    // Keep-Alive , close" gives keep-alive and close.
    const std::string_view token = TrimSpace(value.substr(0, comma));
    if (!token.empty()) tokens.push_back(LowerCase(token));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return tokens;
}

RequestCut Refuse(int status, std::string why) {
  RequestCut cut;
  cut.kind = RequestCut::Refused;
  cut.status = status;
  cut.why = std::move(why);
  return cut;
}

// Whole numbers only: a sign, a space or a second number would let two readers of the same
// bytes disagree on where the body ends.
std::optional<std::size_t> ContentLength(std::string_view text) {
  // At most 18 digits keep the value below 10^18, so the multiplication cannot overflow a 64-bit
  // size_t.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

bool FieldValueAllowed(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is the only control character let through; bytes from 0x80 up pass, so values may hold
    // UTF-8.
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

bool ParseTarget(std::string_view target, HttpRequest& request) {
  if (target.empty() || target.front() != '/') return false;
  if (std::any_of(target.begin(), target.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Checked on the raw target, before decoding, so "%20" still decodes to a space while a
        // literal space or a '#' fragment is refused.
        return byte <= 0x20 || byte == 0x7F || c == '#';
      })) {
    return false;
  }
  const std::size_t mark = target.find('?');
  // In the path '+' stays a plus; only query names and values take it as a space.
  auto path = PercentDecoded(target.substr(0, mark), false);
  if (!path) return false;
  request.path = std::move(*path);
  if (mark == std::string_view::npos) return true;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      auto name = PercentDecoded(pair.substr(0, equals), true);
      auto value =
          PercentDecoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
      if (!name || !value) return false;
      // std::map::emplace leaves an existing key alone, so the first of a repeated name is kept.
      request.query.emplace(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return true;
}

}  // namespace

// A linear search in header order; names were lower-cased when cut, so the caller must pass a
// lower-case name.
std::string HttpRequest::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return {};
}

RequestCut CutRequest(std::string_view input, const HttpLimits& limits) {
  const std::string headTooLarge =
      "the request's head is larger than " + std::to_string(limits.mostHeaderBytes) + " bytes";
  // Empty lines before a request are what some clients leave after a body.
  std::size_t at = 0;
  // Skips CRLF or LF only; a CR without an LF after it stops the skipping.
  while (at < input.size() &&
         (input[at] == '\n' || (input[at] == '\r' && at + 1 < input.size() && input[at + 1] == '\n'))) {
    at += input[at] == '\r' ? 2u : 1u;
  }
  HttpRequest request;
  bool http11 = false;
  bool firstLine = true;
  for (;;) {
    const std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) {
      if (input.size() > limits.mostHeaderBytes) return Refuse(431, headTooLarge);
      return {};
    }
    // end + 1 counts from the input's start, so skipped blank lines count too: with a limit of
    // 16384, a line feed at index 16384 gives 16385 and a 431.
    if (end + 1 > limits.mostHeaderBytes) return Refuse(431, headTooLarge);
    std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A bare CR is a line end to some readers and not to others.
    if (line.find('\r') != std::string_view::npos) return Refuse(400, "a bare CR in the request's head");
    if (firstLine) {
      firstLine = false;
      const std::size_t space = line.find(' ');
      const std::size_t secondSpace = space == std::string_view::npos ? space : line.find(' ', space + 1);
      // "GET /a b HTTP/1.1" splits at its first two spaces, making "b HTTP/1.1" the version, which
      // is then refused.
      if (secondSpace == std::string_view::npos) return Refuse(400, "the request line is malformed");
      request.method = line.substr(0, space);
      const std::string_view target = line.substr(space + 1, secondSpace - space - 1);
      const std::string_view version = line.substr(secondSpace + 1);
      if (!IsToken(request.method)) return Refuse(400, "the request line is malformed");
      if (version == "HTTP/1.1") {
        http11 = true;
      } else if (version != "HTTP/1.0") {
        // "HTTP/2.0" fits this shape and gets 505 naming "2.0"; "HTTP/11" does not and gets 400.
        const bool looksLikeVersion = version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.' &&
                                      version[5] >= '0' && version[5] <= '9' && version[7] >= '0' && version[7] <= '9';
        if (looksLikeVersion) return Refuse(505, "HTTP version " + std::string(version.substr(5)) + " is not served");
        return Refuse(400, "the request line is malformed");
      }
      if (!ParseTarget(target, request)) return Refuse(400, "the request target is malformed");
      continue;
    }
    // The empty line ends the head; `at` already points past it, so the head length includes it.
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return Refuse(400, "a header line is folded");
    const std::size_t colon = line.find(':');
    // An empty name, or a space before the colon as in "Host :", fails IsToken.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Refuse(400, "a header line is malformed");
    }
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (!FieldValueAllowed(value)) return Refuse(400, "a header value holds a control character");
    request.headers.emplace_back(LowerCase(line.substr(0, colon)), std::string(value));
  }
  const std::size_t headLength = at;

  std::size_t hosts = 0;
  std::optional<std::size_t> bodyLength;
  // HTTP/1.0 always closes: no Connection option below can clear it.
  bool close = !http11;
  bool wantsContinue = false;
  for (const auto& [name, value] : request.headers) {
    if (name == "host") {
      ++hosts;
    } else if (name == "transfer-encoding") {
      const auto codings = ListTokens(value);
      // Any transfer coding is refused: chunked last gets 411, asking for a Content-Length, any
      // other 501.
      if (!codings.empty() && codings.back() == "chunked") {
        return Refuse(411, "a request body is taken with a Content-Length only, not in chunks");
      }
      return Refuse(501, "the transfer coding '" + value + "' is not served");
    } else if (name == "content-length") {
      const auto length = ContentLength(value);
      // Repeated Content-Length headers are taken only when equal; a single "5, 5" fails, not
      // being a whole number.
      if (!length || (bodyLength && *bodyLength != *length)) return Refuse(400, "the Content-Length is malformed");
      bodyLength = length;
    } else if (name == "connection") {
      for (const std::string& option : ListTokens(value)) {
        if (option == "close") close = true;
      }
    } else if (name == "expect") {
      wantsContinue = LowerCase(value) == "100-continue";
    }
  }
  // An HTTP/1.0 request may lack Host; an HTTP/1.1 one needs exactly one.
  if (http11 && hosts != 1)
    return Refuse(400, hosts == 0 ? "the request has no Host header" : "the request has more than one Host header");
  const std::size_t length = bodyLength.value_or(0);
  if (length > limits.mostBodyBytes) {
    return Refuse(413, "the request is larger than " + std::to_string(limits.mostBodyBytes) + " bytes");
  }
  // headLength never exceeds the input, so this cannot underflow: a 100-byte head, a length of 50
  // and 120 bytes held leave 20 < 50, so more must come.
  if (input.size() - headLength < length) {
    RequestCut waiting;
    waiting.awaitsContinue = wantsContinue && http11;
    return waiting;
  }
  RequestCut cut;
  cut.kind = RequestCut::Whole;
  // Head and body, 100 + 50 = 150 bytes for the caller to drop; bytes after them belong to the
  // next pipelined request.
  cut.length = headLength + length;
  request.body = std::string(input.substr(headLength, length));
  cut.request = std::move(request);
  cut.keepAlive = !close;
  return cut;
}

}  // namespace kpx::control
