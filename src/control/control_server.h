#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "control/control_log.h"
#include "control/http_server.h"
#include "serial/network_line.h"
#include "scenario/line_scenario.h"
#include "server/line_server.h"

namespace kpx::control {

// The kind of line that the API tells for the port named `name`: "tcp" or "rfc2217" for a network
// line by its URL, "pty" for the program's own pseudo-terminal, "serial" for any other port.
std::string LineKind(const std::string& name, const std::optional<std::string>& pseudoTerminal);

// Who may steer: the served address, and the token that every request must carry (none on
// loopback unless given).
struct ControlAccess {
  serial::NetworkLine address;  // host and port; port "0" takes any free port
  std::optional<std::string> token;
};

// How often the log streams look for new lines, and how many one look sends at most: a few a
// second keeps a browser's log live while costing the line nothing.
inline constexpr std::chrono::milliseconds kStreamPeriod{100};
inline constexpr std::size_t kMostStreamedLines = 5000;

// Whether a request's Host header names the address served on `port`: that address itself; on
// loopback, also localhost and 127.0.0.1; on every address (0.0.0.0, [::]), any address written
// out, never a name. A page from elsewhere that had its own name resolved to this address (DNS
// rebinding) sends its own name.
bool HostIsServed(std::string_view host, const std::string& servedHost, int port);

// The longest a line is dropped for at one request: ten minutes.
inline constexpr std::uint32_t kLongestDropMs = 600'000;

// The served address, listened on before there is a line server to steer.
struct BoundControl {
  ControlAccess access;
  HttpListener listener;
};

// Largest request body taken; a firmware image and a journal file fit with room to spare.
inline constexpr std::size_t kMostRequestBytes = 4 * 1024 * 1024;

// The control API: HTTP with JSON over a running line server, so that a controller's test suite
// can change the device between its test cases and read what happened.
//
// Every change is logged as one line naming what changed and the peer that asked. Requests are
// served one at a time on the HTTP server's thread; each touches the device through calls that take the
// device's receive lock for one step, so the line's reader never waits for the API for longer
// than one such step.
class ControlServer {
 public:
  // The line told is the port that `lineServer` serves now, which the operator may change;
  // `pseudoTerminal` is the one that the program made, if any.
  ControlServer(LineServer& lineServer, ControlLog& log, std::optional<std::string> pseudoTerminal);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on `access.address`. Nothing, with the reason, when the address cannot be bound.
  static std::optional<BoundControl> Bind(const ControlAccess& access, std::string& error);
  // Serves on the address bound from now until destruction.
  void Start(BoundControl bound);
  // The port listened on, once started.
  int Port() const { return http.Port(); }

 private:
  HttpResponse Serve(const HttpRequest& request);
  bool Admitted(const HttpRequest& request, HttpResponse& response) const;
  // The requests, each as the route table calls it.
  void Page(const HttpRequest& request, HttpResponse& response);
  void Status(const HttpRequest& request, HttpResponse& response);
  void PutFaults(const HttpRequest& request, HttpResponse& response);
  void DeleteFaults(const HttpRequest& request, HttpResponse& response);
  void PutClock(const HttpRequest& request, HttpResponse& response);
  void Erase(const HttpRequest& request, HttpResponse& response);
  void Log(const HttpRequest& request, HttpResponse& response);
  void LogStream(const HttpRequest& request, HttpResponse& response);
  void Counters(const HttpRequest& request, HttpResponse& response);
  void ResetCounters(const HttpRequest& request, HttpResponse& response);
  void Metrics(const HttpRequest& request, HttpResponse& response);
  void DropLine(const HttpRequest& request, HttpResponse& response);
  void LoadFirmware(const HttpRequest& request, HttpResponse& response);
  void LoadJournal(const HttpRequest& request, HttpResponse& response);
  void PutScenario(const HttpRequest& request, HttpResponse& response);
  void DeleteScenario(const HttpRequest& request, HttpResponse& response);
  void Verdict(const HttpRequest& request, HttpResponse& response);

  void SaveJournal(std::size_t newestFirst, HttpResponse& response);
  nlohmann::json LineJson() const;
  // Wakes the log streams when lines came: the line's reader, which posts them, never does.
  void WatchLog();
  void LogChange(const HttpRequest& request, const std::string& what);

  LineServer& server;
  ControlLog& controlLog;
  std::optional<std::string> ownPseudoTerminal;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  ControlAccess served;
  std::mutex tickerLock;
  std::condition_variable ticker;
  bool tickerStopping = false;  // guarded by tickerLock
  std::atomic<bool> streamBehind{false};
  std::thread logWatcher;
  // The scenario put through the API, run from its load on; the log watcher ticks it.
  std::mutex scenarioLock;
  std::unique_ptr<scenario::Scenario> loadedScenario;  // guarded by scenarioLock
  std::unique_ptr<scenario::LineScenario> scenarioRun;  // guarded by scenarioLock; after its scenario
  // Last: it stops first, and its thread is the one that calls back into the members above.
  HttpServer http;
};

}  // namespace kpx::control
