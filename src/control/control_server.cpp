#include "control/control_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "control/web_page.h"
#include "memory/image_commands.h"
#include "operator/image_info.h"
#include "protocol/device_clock.h"
#include "protocol/fault_plan.h"
#include "protocol/whole_number.h"
#include "texts/kept_texts.h"

namespace kpx::control {
namespace {

using nlohmann::json;

// Lines given by one log request at most: a client far behind asks again from the last one.
constexpr std::size_t kMostLogLines = 1000;

void Fail(httplib::Response& response, int status, const std::string& why) {
  response.status = status;
  response.set_content(json{{"error", why}}.dump(), "application/json");
}

void Answer(httplib::Response& response, const json& body) { response.set_content(body.dump(), "application/json"); }

const char* LevelName(LogLevel level) {
  switch (level) {
    case LOG_COMMAND: return "command";
    case LOG_OK: return "ok";
    case LOG_ERROR: return "error";
    case LOG_FAULT: return "fault";
  }
  return "fault";
}

// The body of a change as one JSON object, or none after the answer that says why.
std::optional<json> BodyObject(const httplib::Request& request, httplib::Response& response) {
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    Fail(response, 400, "the body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

std::string Peer(const httplib::Request& request) {
  const bool v6 = request.remote_addr.find(':') != std::string::npos;
  return (v6 ? "[" + request.remote_addr + "]" : request.remote_addr) + ":" + std::to_string(request.remote_port);
}

}  // namespace

ControlServer::ControlServer(LineServer& lineServer, ControlLog& log, LineDescription line)
    : server(lineServer), controlLog(log), lineDescription(std::move(line)), http(std::make_unique<httplib::Server>()) {}

ControlServer::~ControlServer() {
  http->stop();
  if (listener.joinable()) listener.join();
}

bool ControlServer::Start(const ControlAccess& access, std::string& error) {
  served = access;
  hostName = served.address.host;
  if (hostName.size() > 2 && hostName.front() == '[') hostName = hostName.substr(1, hostName.size() - 2);
  loopback = serial::IsLoopbackHost(served.address.host);
  const auto port = WholeNumber<std::uint16_t>(served.address.port);
  if (!port) {
    error = "the control port '" + served.address.port + "' is not a port number";
    return false;
  }
  Route();
  boundPort = *port == 0 ? http->bind_to_any_port(hostName) : (http->bind_to_port(hostName, *port) ? *port : -1);
  if (boundPort < 0) {
    error = "cannot listen for control requests on " + served.address.host + ":" + served.address.port;
    return false;
  }
  listener = std::thread([this] { http->listen_after_bind(); });
  return true;
}

void ControlServer::Route() {
  http->set_payload_max_length(kMostRequestBytes);
  // Stopping waits for every idle kept-alive connection to time out: a browser's would hold up
  // the program's exit for the library's 5 s.
  http->set_keep_alive_timeout(1);
  http->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    return Admitted(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                       : httplib::Server::HandlerResponse::Handled;
  });
  // Statuses that the library answers itself (an oversized upload, an unknown path) in the same
  // form as ours.
  http->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    const int status = response.status;
    Fail(response, status,
         status == 413   ? "the request is larger than " + std::to_string(kMostRequestBytes) + " bytes"
         : status == 404 ? "no such resource"
                         : "HTTP status " + std::to_string(status));
  });
  http->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(WebPage().data(), WebPage().size(), "text/html; charset=utf-8");
  });
  http->Get("/api/status", [this](const httplib::Request&, httplib::Response& response) { Status(response); });
  http->Get("/api/log", [this](const httplib::Request& request, httplib::Response& response) { Log(request, response); });
  http->Put("/api/faults", [this](const httplib::Request& request, httplib::Response& response) {
    PutFaults(request, response);
  });
  http->Delete("/api/faults", [this](const httplib::Request& request, httplib::Response& response) {
    DeleteFaults(request, response);
  });
  http->Put("/api/rtc", [this](const httplib::Request& request, httplib::Response& response) {
    PutClock(request, response);
  });
  http->Post("/api/erase", [this](const httplib::Request& request, httplib::Response& response) {
    Erase(request, response);
  });
}

bool ControlServer::Admitted(const httplib::Request& request, httplib::Response& response) const {
  // A page from elsewhere that had its own name resolved to this address (DNS rebinding) sends
  // its own name as the host.
  const std::string host = request.get_header_value("Host");
  const std::string port = ":" + std::to_string(boundPort);
  const bool ownHost =
      host == served.address.host + port || (loopback && (host == "localhost" + port || host == "127.0.0.1" + port));
  if (!ownHost) {
    Fail(response, 403, "the Host header '" + host + "' is not the address served");
    return false;
  }
  if (served.token && request.get_header_value("Authorization") != "Bearer " + *served.token) {
    Fail(response, 401, "the request does not carry the control token");
    response.set_header("WWW-Authenticate", "Bearer");
    return false;
  }
  // A cross-site form can send neither a JSON content type nor a header of its own, and a page's
  // script that could is stopped by the browser without a CORS answer, which this server never
  // gives.
  const bool changes = request.method != "GET" && request.method != "HEAD";
  const bool json = request.get_header_value("Content-Type").starts_with("application/json");
  if (changes && !json && request.get_header_value("X-KPX-Control") != "1") {
    Fail(response, 403, "a change needs a JSON body or the header X-KPX-Control: 1");
    return false;
  }
  return true;
}

void ControlServer::Status(httplib::Response& response) const {
  const LineServer::Simulation simulated = server.Simulated();
  json status = {
      {"line", {{"kind", lineDescription.kind}, {"name", lineDescription.name}, {"open", server.IsOpen()}}},
      {"faults", simulated.line},
      {"clock", simulated.clock},
      {"uptimeSeconds",
       std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()},
  };
  Device& device = server.ServedDevice();
  if (device.ImagesLost()) {
    status["imagesLost"] = device.LostImage();
  } else {
    const ImageSummary summary = device.WithMemory(SummariseImages);
    status["images"] = json::parse(op::InfoJson(summary));
  }
  Answer(response, status);
}

void ControlServer::PutFaults(const httplib::Request& request, httplib::Response& response) {
  const auto body = BodyObject(request, response);
  if (!body) return;
  const auto faults = body->find("faults");
  if (faults == body->end() || !faults->is_array()) {
    Fail(response, 400, "\"faults\" must be a list of faults as --fault takes them");
    return;
  }
  FaultOptions chosen;
  for (const json& fault : *faults) {
    if (!fault.is_string()) {
      Fail(response, 400, "fault " + fault.dump() + " is not a string");
      return;
    }
    std::string why;
    const auto rule = ParseFaultRule(fault.get<std::string>(), why);
    if (!rule) {
      Fail(response, 400, "fault '" + fault.get<std::string>() + "': " + why);
      return;
    }
    chosen.rules.push_back(*rule);
  }
  const auto seed = body->find("seed");
  if (seed != body->end() && !seed->is_number_unsigned()) {
    Fail(response, 400, "\"seed\" " + seed->dump() + " is not a whole number from 0 to 18446744073709551615");
    return;
  }
  chosen.seed = seed != body->end() ? seed->get<std::uint64_t>() : SeedFromClock();
  server.ChangeFaults(chosen);
  const std::string described = server.Simulated().line;
  LogChange(request, described.empty() ? "помехи на линии сняты" : described);
  Answer(response, {{"faults", described}, {"seed", chosen.seed}});
}

void ControlServer::DeleteFaults(const httplib::Request& request, httplib::Response& response) {
  server.ChangeFaults({});
  LogChange(request, "помехи на линии сняты");
  Answer(response, {{"faults", server.Simulated().line}});
}

void ControlServer::PutClock(const httplib::Request& request, httplib::Response& response) {
  const auto body = BodyObject(request, response);
  if (!body) return;
  ClockSetting setting;
  const auto start = body->find("rtc");
  if (start != body->end()) {
    std::string why;
    if (!start->is_string()) {
      Fail(response, 400, "\"rtc\" " + start->dump() + " is not a string");
      return;
    }
    if (!ParseClockStart(start->get<std::string>(), setting, why)) {
      Fail(response, 400, "\"rtc\": " + why);
      return;
    }
  }
  const auto frozen = body->find("frozen");
  if (frozen != body->end()) {
    if (!frozen->is_boolean()) {
      Fail(response, 400, "\"frozen\" " + frozen->dump() + " is neither true nor false");
      return;
    }
    setting.frozen = frozen->get<bool>();
  }
  const std::string described = server.SetDeviceClock(setting);
  LogChange(request, described.empty() ? "часы устройства идут по часам ПК" : described);
  Answer(response, {{"clock", described}});
}

void ControlServer::Erase(const httplib::Request& request, httplib::Response& response) {
  Device& device = server.ServedDevice();
  if (device.ImagesLost()) {
    Fail(response, 409, device.LostImage());
    return;
  }
  device.EraseMemory();
  LogChange(request, text::kMemoryErased);
  Answer(response, {{"erased", true}});
}

void ControlServer::Log(const httplib::Request& request, httplib::Response& response) const {
  std::uint64_t after = 0;
  if (request.has_param("after")) {
    const std::string given = request.get_param_value("after");
    const auto number = WholeNumber<std::uint64_t>(given);
    if (!number) {
      Fail(response, 400, "after='" + given + "' is not a whole number");
      return;
    }
    after = *number;
  }
  json lines = json::array();
  std::uint64_t last = after;
  for (const NumberedLine& kept : controlLog.After(after, kMostLogLines)) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(kept.line.when.time_since_epoch()).count();
    lines.push_back(
        {{"n", kept.number}, {"level", LevelName(kept.line.level)}, {"timeMs", millis}, {"text", kept.line.text}});
    last = kept.number;
  }
  Answer(response, {{"lines", lines}, {"last", last}});
}

void ControlServer::LogChange(const httplib::Request& request, const std::string& what) {
  PostLog(controlLog, LOG_OK, "Управление (%s): %s", Peer(request).c_str(), what.c_str());
}

}  // namespace kpx::control
