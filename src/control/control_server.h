#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "control/control_log.h"
#include "serial/network_line.h"
#include "server/line_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kpx::control {

// What the API tells about the served line that the line server does not know.
struct LineDescription {
  std::string kind;  // "serial", "pty", "tcp", "rfc2217"
  std::string name;  // as the log names it
};

// Who may steer: the served address, and the token that every request must carry (none on
// loopback unless given).
struct ControlAccess {
  serial::NetworkLine address;  // host and port; port "0" takes any free port
  std::optional<std::string> token;
};

// Largest request body taken; a firmware image and a journal file fit with room to spare.
inline constexpr std::size_t kMostRequestBytes = 4 * 1024 * 1024;

// The control API: HTTP with JSON over a running line server, so that a controller's test suite
// can change the device between its test cases and read what happened.
//
// Every change is logged as one line naming what changed and the peer that asked. Requests are
// served on the server's own threads; each touches the device through calls that take the
// device's receive lock for one step, so the line's reader never waits for the API for longer
// than one such step.
class ControlServer {
 public:
  ControlServer(LineServer& lineServer, ControlLog& log, LineDescription line);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on `access.address` and serves from now until destruction. False, with the reason,
  // when the address cannot be bound.
  bool Start(const ControlAccess& access, std::string& error);
  // The port listened on, once started.
  int Port() const { return boundPort; }

 private:
  void Route();
  bool Admitted(const httplib::Request& request, httplib::Response& response) const;
  void Status(httplib::Response& response) const;
  void PutFaults(const httplib::Request& request, httplib::Response& response);
  void DeleteFaults(const httplib::Request& request, httplib::Response& response);
  void PutClock(const httplib::Request& request, httplib::Response& response);
  void Erase(const httplib::Request& request, httplib::Response& response);
  void Log(const httplib::Request& request, httplib::Response& response) const;
  void LogChange(const httplib::Request& request, const std::string& what);

  LineServer& server;
  ControlLog& controlLog;
  LineDescription lineDescription;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  ControlAccess served;
  std::string hostName;  // the served address without brackets
  bool loopback = true;
  int boundPort = 0;
  std::unique_ptr<httplib::Server> http;
  std::thread listener;
};

}  // namespace kpx::control
