#include "control/http_server.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

namespace kpx::control {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 64 * 1024;
// A stalled accept (no descriptors left) is tried again after this instead of at every wait.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// "10 s", "250 ms".
std::string Span(milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

}  // namespace

// The text may quote what a client sent, whatever its bytes: those that are not UTF-8 become
// U+FFFD instead of failing the answer.
std::string ErrorBody(const std::string& why) {
  return nlohmann::json{{"error", why}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct HttpServer::Connection {
  serial::SocketHandle socket;
  std::string peer;
  SteadyClock::time_point lastActivity;
  std::string input;
  std::string output;                      // whole answers only, or a stream's text
  std::size_t sent = 0;                    // of `output`
  bool continueSent = false;               // for the request now in `input`
  bool awaitingRest = false;               // the request first in `input` is not whole: more of it must come
  SteadyClock::time_point requestStarted;  // when it was first found so, at the read of its first bytes
  bool inputEnded = false;       // the client sends no more: its requests held are answered, then it is closed
  bool closeAfterFlush = false;  // no more requests: the answer queued is the last
  bool sendingEnded = false;     // all of it sent; what still comes in is read and dropped
  std::size_t discarded = 0;     // since then
  bool dead = false;
  std::function<std::optional<std::string>()> more;  // an event stream's

  std::size_t Unsent() const { return output.size() - sent; }
  bool Streaming() const { return static_cast<bool>(more); }
};

HttpServer::HttpServer(Handler requestHandler, HttpLimits chosenLimits, Clock givenClock)
    : handler(std::move(requestHandler)),
      limits(chosenLimits),
      clock(givenClock ? std::move(givenClock) : Clock(SteadyClock::now)) {}

HttpServer::~HttpServer() {
  stopping = true;
  signal.Raise();
  if (thread.joinable()) thread.join();
  for (auto& connection : connections) serial::CloseSocket(connection->socket);
}

bool HttpListener::Listen(const std::string& host, const std::string& port, std::string& error) {
  const serial::PortResult listening = serial::ListenOn(host, port, socket);
  if (!listening.Ok()) {
    error = listening.text;
    return false;
  }
  const std::string local = serial::LocalAddress(socket);
  boundPort = std::stoi(local.substr(local.rfind(':') + 1));
  return true;
}

void HttpServer::Start(HttpListener listening) {
  listener.socket = std::exchange(listening.socket, serial::kNoSocket);
  listener.boundPort = listening.boundPort;
  thread = std::thread([this] { Serve(); });
}

void HttpServer::Wake() {
  if (!streamsDue.exchange(true)) signal.Raise();
}

void HttpServer::Serve() {
  std::vector<serial::SocketWatch> watches;
  SteadyClock::time_point acceptFrom{};
  while (!stopping) {
    try {
      ServeOnce(watches, acceptFrom);
    } catch (...) {
      // Only the server's own keeping gets here (no memory left for a watch, say): what fails for
      // one connection closes that one. A pause, so that a failure that stays does not spin.
      std::this_thread::sleep_for(kAcceptPause);
    }
  }
}

void HttpServer::ServeOnce(std::vector<serial::SocketWatch>& watches, SteadyClock::time_point& acceptFrom) {
  // The accept pause is the system's, not a client's limit: always the steady clock.
  const auto steadyNow = SteadyClock::now();
  const auto now = clock();
  const bool accepting = steadyNow >= acceptFrom;
  std::optional<milliseconds> limit;
  const auto wakeIn = [&limit](SteadyClock::duration left) {
    const milliseconds wait = std::max(std::chrono::ceil<milliseconds>(left), milliseconds(0));
    limit = limit ? std::min(*limit, wait) : wait;
  };
  watches.clear();
  watches.push_back({signal.Handle(), true, false});
  watches.push_back({listener.socket, accepting, false});
  if (!accepting) wakeIn(acceptFrom - steadyNow);
  for (const auto& connection : connections) {
    const bool reading = !connection->inputEnded &&
                         (connection->Streaming() || connection->sendingEnded ||
                          (!connection->closeAfterFlush && connection->Unsent() < limits.mostQueuedStreamBytes));
    watches.push_back({connection->socket, reading, connection->Unsent() > 0});
    if (const auto due = Due(*connection)) wakeIn(*due - now);
  }
  serial::WaitForSockets(watches.data(), watches.size(), limit.value_or(milliseconds(-1)));
  if (watches[0].readable) {
    signal.Clear();
    if (stopping) return;
    if (streamsDue.exchange(false)) FeedStreams();
  }
  for (std::size_t i = 0; i < connections.size(); ++i) {
    Connection& connection = *connections[i];
    const serial::SocketWatch& watch = watches[i + 2];
    Guarded(connection, [&] {
      if (watch.writable && !connection.dead) {
        Flush(connection);
        // Room made in the queue: the requests already held are answered on.
        if (!connection.dead && !connection.input.empty()) Answer(connection);
      }
      if (watch.readable && !connection.dead) Receive(connection);
      if (!connection.dead) Tick(connection, clock());
    });
  }
  std::erase_if(connections, [](std::unique_ptr<Connection>& connection) {
    if (!connection->dead) return false;
    serial::CloseSocket(connection->socket);
    return true;
  });
  if (watches[1].readable && !Accept()) acceptFrom = SteadyClock::now() + kAcceptPause;
}

bool HttpServer::Accept() {
  for (;;) {
    bool failed = false;
    serial::SocketHandle socket = serial::AcceptOne(listener.socket, failed);
    if (socket == serial::kNoSocket) return !failed;
    try {
      if (connections.size() >= limits.mostConnections && !DropForNewcomer()) {
        serial::CloseSocket(socket);
        continue;
      }
      serial::TuneConnection(socket);
      auto connection = std::make_unique<Connection>();
      connection->socket = socket;
      connection->peer = serial::PeerAddress(socket);
      connection->lastActivity = clock();
      connections.push_back(std::move(connection));
    } catch (...) {
      serial::CloseSocket(socket);
      return false;
    }
  }
}

bool HttpServer::DropForNewcomer() {
  // Idle: nothing half received, nothing to send, no stream, or all sent and only what still comes
  // read and dropped. A browser keeps a few such open for later, and a flood of them must not keep
  // out a client that asks something now.
  const auto idle = [](const Connection& connection) {
    return connection.sendingEnded || (!connection.Streaming() && connection.input.empty() && connection.Unsent() == 0);
  };
  // Slow: a request begun whose rest the connection waits for, with nothing to send. Bytes that
  // trickle in would otherwise hold a place for as long as the request may take; the one begun
  // longest ago has had the most time.
  const auto slow = [](const Connection& connection) {
    return connection.awaitingRest && !connection.Streaming() && connection.Unsent() == 0;
  };
  // Busy ones, with answers being sent or a stream, are kept.
  auto chosen = connections.end();
  for (auto at = connections.begin(); at != connections.end(); ++at) {
    const Connection& connection = **at;
    if (connection.dead || !idle(connection)) continue;
    if (chosen == connections.end() || connection.lastActivity < (*chosen)->lastActivity) chosen = at;
  }
  for (auto at = connections.begin(); chosen == connections.end() && at != connections.end(); ++at) {
    const Connection& connection = **at;
    if (connection.dead || !slow(connection)) continue;
    if (chosen == connections.end() || connection.requestStarted < (*chosen)->requestStarted) chosen = at;
  }
  if (chosen == connections.end()) return false;
  serial::CloseSocket((*chosen)->socket);
  connections.erase(chosen);
  return true;
}

template <typename Work>
void HttpServer::Guarded(Connection& connection, Work&& work) {
  try {
    work();
  } catch (const std::exception& failure) {
    Failed(connection, failure.what());
  } catch (...) {
    Failed(connection, "an unknown failure");
  }
}

void HttpServer::Failed(Connection& connection, const char* why) noexcept {
  if (connection.dead) return;
  // The queue holds whole answers only, so a last one can follow them, unless the last has been
  // queued already (it goes, and the connection closes after it) or a stream's text is sent.
  if (connection.closeAfterFlush && !connection.Streaming()) return;
  if (!connection.Streaming()) {
    try {
      Refuse(connection, 500, std::string("the server failed: ") + why);
      Flush(connection);
      return;
    } catch (...) {
    }
  }
  connection.dead = true;
}

void HttpServer::Tick(Connection& connection, SteadyClock::time_point now) {
  if (connection.awaitingRest) {
    const bool late = now - connection.requestStarted >= limits.requestTimeout;
    if (late || now - connection.lastActivity >= limits.idleTimeout) {
      Refuse(connection, 408,
             late ? "the request did not come whole within " + Span(limits.requestTimeout) + " of its first byte"
                  : "nothing more of the request came for " + Span(limits.idleTimeout));
      Flush(connection);
    }
    return;
  }
  if (connection.Streaming() && connection.Unsent() == 0) return;
  if (now - connection.lastActivity >= limits.idleTimeout) connection.dead = true;
}

std::optional<SteadyClock::time_point> HttpServer::Due(const Connection& connection) const {
  if (connection.Streaming() && connection.Unsent() == 0) return std::nullopt;
  SteadyClock::time_point due = connection.lastActivity + limits.idleTimeout;
  if (connection.awaitingRest) due = std::min(due, connection.requestStarted + limits.requestTimeout);
  return due;
}

void HttpServer::Receive(Connection& connection) {
  std::uint8_t chunk[kReadChunk];
  // A bounded number of reads, so that one fast sender does not keep the others waiting.
  for (int round = 0; round < 16 && !connection.dead; ++round) {
    const serial::Transfer read = serial::ReceiveSome(connection.socket, chunk, sizeof chunk);
    if (read.status == serial::Transfer::WouldBlock) return;
    if (read.status != serial::Transfer::Moved) {
      // A client that has sent all it will send may still wait for the answers to it: each request
      // held is answered as the queue has room, then the connection closes.
      if (read.status == serial::Transfer::Closed && !read.problem.code && !connection.Streaming() &&
          !connection.sendingEnded) {
        connection.inputEnded = true;
        Answer(connection);
        return;
      }
      connection.dead = true;
      return;
    }
    if (connection.Streaming() || connection.sendingEnded || connection.closeAfterFlush) {
      // Not activity: sending to a connection that serves no more does not keep it open.
      connection.discarded += read.count;
      if (connection.discarded > limits.mostHeaderBytes + limits.mostBodyBytes) connection.dead = true;
      continue;
    }
    connection.lastActivity = clock();
    connection.input.append(reinterpret_cast<const char*>(chunk), read.count);
    Answer(connection);
    if (connection.Unsent() >= limits.mostQueuedStreamBytes) return;
  }
}

void HttpServer::Answer(Connection& connection) {
  const auto answering = [&] {
    return !connection.dead && !connection.closeAfterFlush && !connection.Streaming() && !connection.input.empty();
  };
  // A full queue stops the answers; whatever Flush then sends makes room for the next.
  do {
    AnswerHeld(connection);
    Flush(connection);
  } while (answering() && connection.Unsent() < limits.mostQueuedStreamBytes && !connection.awaitingRest);
  // A client that sends no more has had its last answer once every whole request it sent has
  // one: what is left cannot become a request, and a stream would have nobody to end it.
  if (connection.inputEnded && !connection.dead && !connection.closeAfterFlush &&
      (connection.Streaming() || connection.input.empty() || connection.awaitingRest)) {
    connection.closeAfterFlush = true;
    connection.input.clear();
    connection.awaitingRest = false;
    Flush(connection);
  }
}

void HttpServer::AnswerHeld(Connection& connection) {
  while (!connection.closeAfterFlush && !connection.Streaming() && !connection.input.empty() &&
         connection.Unsent() < limits.mostQueuedStreamBytes) {
    RequestCut cut = CutRequest(connection.input, limits);
    if (cut.kind == RequestCut::NeedMore) {
      if (!connection.awaitingRest) {
        connection.awaitingRest = true;
        connection.requestStarted = clock();
      }
      if (cut.awaitsContinue && !connection.continueSent) {
        connection.output += "HTTP/1.1 100 Continue\r\n\r\n";
        connection.continueSent = true;
      }
      break;
    }
    connection.awaitingRest = false;
    if (cut.kind == RequestCut::Refused) {
      Refuse(connection, cut.status, cut.why);
      break;
    }
    connection.input.erase(0, cut.length);
    connection.continueSent = false;
    cut.request.peer = connection.peer;
    HttpResponse response;
    try {
      response = handler(cut.request);
    } catch (const std::exception& failure) {
      response = {500, "application/json", ErrorBody(std::string("the request failed: ") + failure.what()), {}, {}};
    } catch (...) {
      response = {500, "application/json", ErrorBody("the request failed"), {}, {}};
    }
    Queue(connection, cut.request, std::move(response), cut.keepAlive);
  }
}

void HttpServer::Queue(Connection& connection, const HttpRequest& request, HttpResponse response, bool keepAlive) {
  const bool head = request.method == "HEAD";
  const bool stream = static_cast<bool>(response.more) && !head;
  std::string& out = connection.output;
  if (connection.Unsent() == 0) connection.lastActivity = clock();
  // The answer goes in whole or not at all, so that whatever fails here can still be answered.
  const std::size_t before = out.size();
  try {
    out += "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
    if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (stream) {
      // Without a length the stream ends where the connection does.
      out += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      if (!keepAlive || response.more) out += "Connection: close\r\n";
      out += "\r\n";
    }
    if (!head) out += response.body;
  } catch (...) {
    out.resize(before);
    throw;
  }
  if (stream) {
    connection.more = std::move(response.more);
  } else {
    connection.closeAfterFlush = !keepAlive || static_cast<bool>(response.more);
  }
}

void HttpServer::Refuse(Connection& connection, int status, const std::string& why) {
  HttpRequest none;
  Queue(connection, none, {status, "application/json", ErrorBody(why), {}, {}}, false);
  connection.input.clear();
  connection.awaitingRest = false;
}

void HttpServer::FeedStreams() {
  for (auto& held : connections) {
    Connection& connection = *held;
    if (connection.dead || !connection.Streaming() || connection.closeAfterFlush) continue;
    Guarded(connection, [&] {
      const std::optional<std::string> text = connection.more();
      if (!text) {
        connection.closeAfterFlush = true;
      } else {
        if (connection.Unsent() == 0) connection.lastActivity = clock();
        connection.output += *text;
      }
      Flush(connection);
      // A client that reads no more would have the program keep its events without end.
      if (connection.Unsent() > limits.mostQueuedStreamBytes) connection.dead = true;
    });
  }
}

void HttpServer::Flush(Connection& connection) {
  while (connection.Unsent() > 0) {
    const auto* from = reinterpret_cast<const std::uint8_t*>(connection.output.data()) + connection.sent;
    const serial::Transfer written = serial::SendSome(connection.socket, from, connection.Unsent());
    if (written.status == serial::Transfer::WouldBlock) break;
    if (written.status != serial::Transfer::Moved) {
      connection.dead = true;
      return;
    }
    connection.sent += written.count;
    connection.lastActivity = clock();
  }
  if (connection.Unsent() == 0) {
    connection.output.clear();
    connection.sent = 0;
  } else if (connection.sent >= kReadChunk) {
    connection.output.erase(0, connection.sent);
    connection.sent = 0;
  }
  if (connection.Unsent() == 0 && connection.closeAfterFlush && !connection.sendingEnded) {
    // The client may still be sending (a body refused by its length): closing now would reset the
    // connection and could lose the answer before the client reads it, so the sending side ends
    // and what still comes is read and dropped until the client closes.
    serial::EndSending(connection.socket);
    connection.sendingEnded = true;
    connection.lastActivity = clock();
    // A client that has ended its side has all it will get, but the connection is closed only at
    // its idle time, as an idle one: closing at once may drop what the system still holds to send
    // (Wine's sockets do), and such a connection gives its place to a newcomer all the same.
  }
}

}  // namespace kpx::control
