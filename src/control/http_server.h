#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/http_request.h"
#include "serial/socket.h"

namespace kpx::control {

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set for an event stream: `body` goes first, then the connection stays open and `more` is
  // called on the server's thread at each Wake, its text sent, until it gives std::nullopt or the
  // client goes.
  std::function<std::optional<std::string>()> more;
};

// The body of an error that the server or a handler gives: {"error": why}.
std::string ErrorBody(const std::string& why);

// An address listened on before its server is there: a program binds it early, so that an address
// in use ends its start before anything else, and connections wait in the system's queue until
// the server serves them.
class HttpListener {
 public:
  HttpListener() = default;
  HttpListener(HttpListener&& other) noexcept
      : socket(std::exchange(other.socket, serial::kNoSocket)), boundPort(other.boundPort) {}
  HttpListener& operator=(HttpListener&&) = delete;
  ~HttpListener() { serial::CloseSocket(socket); }

  // Listens on `host` and `port` ("0" takes any free port). False, with the system's reason,
  // when it cannot listen there.
  bool Listen(const std::string& host, const std::string& port, std::string& error);
  // The port listened on.
  int Port() const { return boundPort; }

 private:
  friend class HttpServer;
  serial::SocketHandle socket = serial::kNoSocket;
  int boundPort = 0;
};

// HTTP/1.1 on a thread of its own, for a handful of local clients: keep-alive and pipelining,
// bodies by Content-Length, event streams. The handler runs on that thread, one request at a
// time; no socket call waits, so a client that sends or reads slowly holds up nobody else. Every
// request received is answered, in order, or its connection closed; nothing that one connection
// does or that a handler throws ends the thread.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // The time that the limits are measured in: the steady clock, or a test's own.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit HttpServer(Handler handler, HttpLimits limits = {}, Clock clock = std::chrono::steady_clock::now);
  // Stops at once: every connection is closed, whatever it was doing.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the connections of `listening` from now on.
  void Start(HttpListener listening);
  // The port listened on, once started.
  int Port() const { return listener.Port(); }
  // Has every event stream asked for more, and looks at the time. Any thread; wakes coming
  // faster than they are served are taken as one.
  void Wake();

 private:
  struct Connection;

  void Serve();
  // One wait and what it found.
  void ServeOnce(std::vector<serial::SocketWatch>& watches, std::chrono::steady_clock::time_point& acceptFrom);
  // False when a connection waits that cannot be taken now.
  bool Accept();
  // Closes a connection to make room for a new one: the one idle longest, else the one whose
  // request began longest ago and still waits for bytes; false when every connection is busy
  // (answered, streaming).
  bool DropForNewcomer();
  // Runs `work` on `connection`: what it throws closes that connection, with a 500 if it can.
  template <typename Work>
  void Guarded(Connection& connection, Work&& work);
  void Failed(Connection& connection, const char* why) noexcept;
  void Receive(Connection& connection);
  // Answers the requests held, in order, as far as the queue of answers has room, and sends.
  void Answer(Connection& connection);
  void AnswerHeld(Connection& connection);
  void Queue(Connection& connection, const HttpRequest& request, HttpResponse response, bool keepAlive);
  void Refuse(Connection& connection, int status, const std::string& why);
  void Flush(Connection& connection);
  void FeedStreams();
  // Ends the connection's request or the connection itself once its time is up.
  void Tick(Connection& connection, std::chrono::steady_clock::time_point now);
  // When Tick has something to do next; none for a stream with nothing to send.
  std::optional<std::chrono::steady_clock::time_point> Due(const Connection& connection) const;

  Handler handler;
  HttpLimits limits;
  Clock clock;
  HttpListener listener;
  serial::WakeSignal signal;
  std::atomic<bool> stopping{false};
  std::atomic<bool> streamsDue{false};
  std::vector<std::unique_ptr<Connection>> connections;  // the server's thread only
  std::thread thread;
};

}  // namespace kpx::control
