#include "control/http_server.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

namespace kpx::control {
namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

std::string ErrorBody(const std::string& why) { return nlohmann::json{{"error", why}}.dump(); }

struct HttpServer::Connection {
  serial::SocketHandle socket;
  std::string peer;
  Clock::time_point lastActivity;
  std::string input;
  std::string output;
  std::size_t sent = 0;          // of `output`
  bool continueSent = false;     // for the request now in `input`
  bool closeAfterFlush = false;  // no more requests: the answer queued is the last
  bool sendingEnded = false;     // all of it sent; what still comes in is read and dropped
  std::size_t discarded = 0;     // since then
  bool dead = false;
  std::function<std::optional<std::string>()> more;  // an event stream's

  std::size_t Unsent() const { return output.size() - sent; }
  bool Streaming() const { return static_cast<bool>(more); }
};

HttpServer::HttpServer(Handler requestHandler, HttpLimits chosenLimits)
    : handler(std::move(requestHandler)), limits(chosenLimits) {}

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
  Clock::time_point acceptFrom{};
  while (!stopping) {
    const auto now = Clock::now();
    const bool accepting = now >= acceptFrom;
    watches.clear();
    watches.push_back({signal.Handle(), true, false});
    watches.push_back({listener.socket, accepting, false});
    auto limit = std::chrono::milliseconds(-1);
    if (!accepting) limit = std::chrono::ceil<std::chrono::milliseconds>(acceptFrom - now);
    for (const auto& connection : connections) {
      const bool reading = connection->Streaming() || connection->sendingEnded ||
                           (!connection->closeAfterFlush && connection->Unsent() < limits.mostQueuedStreamBytes);
      watches.push_back({connection->socket, reading, connection->Unsent() > 0});
      if (connection->Streaming() && connection->Unsent() == 0) continue;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(connection->lastActivity + limits.idleTimeout - now);
      limit = limit.count() < 0 ? std::max(left, std::chrono::milliseconds(0))
                                : std::clamp(left, std::chrono::milliseconds(0), limit);
    }
    serial::WaitForSockets(watches.data(), watches.size(), limit);
    if (watches[0].readable) {
      signal.Clear();
      if (stopping) break;
      if (streamsDue.exchange(false)) FeedStreams();
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = *connections[i];
      const serial::SocketWatch& watch = watches[i + 2];
      if (watch.writable && !connection.dead) Flush(connection);
      if (watch.readable && !connection.dead) Receive(connection);
    }
    std::erase_if(connections, [this](std::unique_ptr<Connection>& connection) {
      if (!connection->dead && !Expired(*connection)) return false;
      serial::CloseSocket(connection->socket);
      return true;
    });
    if (watches[1].readable && !Accept()) acceptFrom = Clock::now() + kAcceptPause;
  }
}

bool HttpServer::Accept() {
  for (;;) {
    bool failed = false;
    serial::SocketHandle socket = serial::AcceptOne(listener.socket, failed);
    if (socket == serial::kNoSocket) return !failed;
    if (connections.size() >= limits.mostConnections && !DropLongestIdle()) {
      serial::CloseSocket(socket);
      continue;
    }
    serial::TuneConnection(socket);
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->peer = serial::PeerAddress(socket);
    connection->lastActivity = Clock::now();
    connections.push_back(std::move(connection));
  }
}

bool HttpServer::DropLongestIdle() {
  // Idle: nothing half received, nothing to send, no stream. A browser keeps a few such open for
  // later, and a flood of them must not keep out a client that asks something now.
  const auto idle = [](const std::unique_ptr<Connection>& connection) {
    return !connection->dead && !connection->Streaming() && connection->input.empty() && connection->Unsent() == 0;
  };
  auto longest = connections.end();
  for (auto at = connections.begin(); at != connections.end(); ++at) {
    if (idle(*at) && (longest == connections.end() || (*at)->lastActivity < (*longest)->lastActivity)) longest = at;
  }
  if (longest == connections.end()) return false;
  serial::CloseSocket((*longest)->socket);
  connections.erase(longest);
  return true;
}

bool HttpServer::Expired(const Connection& connection) const {
  if (connection.Streaming() && connection.Unsent() == 0) return false;
  return Clock::now() - connection.lastActivity >= limits.idleTimeout;
}

void HttpServer::Receive(Connection& connection) {
  std::uint8_t chunk[kReadChunk];
  // A bounded number of reads, so that one fast sender does not keep the others waiting.
  for (int round = 0; round < 16 && !connection.dead; ++round) {
    const serial::Transfer read = serial::ReceiveSome(connection.socket, chunk, sizeof chunk);
    if (read.status == serial::Transfer::WouldBlock) return;
    if (read.status != serial::Transfer::Moved) {
      // A client that has sent all it will send may still wait for the answers to it.
      if (read.status == serial::Transfer::Closed && !read.problem.code && !connection.Streaming() &&
          !connection.sendingEnded) {
        Answer(connection);
        connection.closeAfterFlush = true;
        connection.input.clear();
        Flush(connection);
        // Nothing left to send: the answers have all gone, or there were none.
        if (connection.Unsent() == 0) connection.dead = true;
        return;
      }
      connection.dead = true;
      return;
    }
    connection.lastActivity = Clock::now();
    if (connection.Streaming() || connection.sendingEnded || connection.closeAfterFlush) {
      connection.discarded += read.count;
      if (connection.discarded > limits.mostHeaderBytes + limits.mostBodyBytes) connection.dead = true;
      continue;
    }
    connection.input.append(reinterpret_cast<const char*>(chunk), read.count);
    Answer(connection);
    if (connection.Unsent() >= limits.mostQueuedStreamBytes) return;
  }
}

void HttpServer::Answer(Connection& connection) {
  while (!connection.closeAfterFlush && !connection.Streaming() && !connection.input.empty() &&
         connection.Unsent() < limits.mostQueuedStreamBytes) {
    RequestCut cut = CutRequest(connection.input, limits);
    if (cut.kind == RequestCut::NeedMore) {
      if (cut.awaitsContinue && !connection.continueSent) {
        connection.output += "HTTP/1.1 100 Continue\r\n\r\n";
        connection.continueSent = true;
      }
      break;
    }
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
    }
    Queue(connection, cut.request, std::move(response), cut.keepAlive);
  }
  Flush(connection);
}

void HttpServer::Queue(Connection& connection, const HttpRequest& request, HttpResponse response, bool keepAlive) {
  const bool head = request.method == "HEAD";
  const bool stream = static_cast<bool>(response.more) && !head;
  std::string& out = connection.output;
  if (connection.Unsent() == 0) connection.lastActivity = Clock::now();
  out += "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (stream) {
    // Without a length the stream ends where the connection does.
    out += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
    connection.more = std::move(response.more);
  } else {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (!keepAlive || response.more) out += "Connection: close\r\n";
    out += "\r\n";
    connection.closeAfterFlush = !keepAlive || static_cast<bool>(response.more);
  }
  if (!head) out += response.body;
}

void HttpServer::Refuse(Connection& connection, int status, const std::string& why) {
  HttpRequest none;
  Queue(connection, none, {status, "application/json", ErrorBody(why), {}, {}}, false);
  connection.input.clear();
}

void HttpServer::FeedStreams() {
  for (auto& held : connections) {
    Connection& connection = *held;
    if (connection.dead || !connection.Streaming() || connection.closeAfterFlush) continue;
    const std::optional<std::string> text = connection.more();
    if (!text) {
      connection.closeAfterFlush = true;
    } else {
      if (connection.Unsent() == 0) connection.lastActivity = Clock::now();
      connection.output += *text;
    }
    Flush(connection);
    // A client that reads no more would have the program keep its events without end.
    if (connection.Unsent() > limits.mostQueuedStreamBytes) connection.dead = true;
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
    connection.lastActivity = Clock::now();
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
    connection.lastActivity = Clock::now();
  }
}

}  // namespace kpx::control
