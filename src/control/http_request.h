#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kpx::control {

// What one client may make the server hold, and for how long.
struct HttpLimits {
  std::size_t mostHeaderBytes = 16 * 1024;      // the request line and headers; beyond: 431
  std::size_t mostBodyBytes = 4 * 1024 * 1024;  // beyond: 413, before the body is read
  std::size_t mostConnections = 32;             // then a newcomer takes the place of an idle or slow one, or is closed
  // Answers queued on one connection: beyond, no more of its requests are answered (nor read)
  // until its client has read some; an event stream's client that reads no more is dropped.
  std::size_t mostQueuedStreamBytes = 1024 * 1024;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);  // a kept-alive connection with nothing to do
  // A request, head and body, from its first byte: beyond, 408 and the connection is closed, however
  // its bytes keep coming. Ten seconds take the largest body at 3.4 Mbit/s, a journal at 210 kbit/s.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
};

struct HttpRequest {
  std::string method;
  std::string path;                          // percent-decoded, without the query
  std::map<std::string, std::string> query;  // decoded; "a=1&b" gives b=""; the first of a repeated name
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string peer;  // "127.0.0.1:50312" or "[::1]:50312"

  // The first header of that name; "" when there is none.
  std::string Header(std::string_view lowerName) const;
};

// Where the first request in a connection's input stands.
struct RequestCut {
  enum Kind {
    NeedMore,  // not all of it has come yet
    Whole,     // `request` is complete and takes the first `length` bytes
    Refused,   // answer `status` with `why` and close: what follows cannot be told apart
  };
  Kind kind = NeedMore;
  std::size_t length = 0;
  HttpRequest request;
  bool keepAlive = false;  // Whole: the connection serves the next request after this one
  // NeedMore: the head is whole and its client waits for "100 Continue" before the body.
  bool awaitsContinue = false;
  int status = 0;
  std::string why;
};

// Reads the first request of `input` as far as it has come. The head is bound by
// `limits.mostHeaderBytes` and the body by `limits.mostBodyBytes`, which is told from the head
// alone, so that a client learns it at once instead of after sending it all.
RequestCut CutRequest(std::string_view input, const HttpLimits& limits);

}  // namespace kpx::control
