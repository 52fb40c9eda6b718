/*
 * Serves the emulator's HTTP control API. Serve first has Admitted check the Host header, the
 * bearer token and the guard against cross-site changes, then routes by path and method to
 * handlers that read or change the LineServer, its device, its line faults, its clock and a
 * scenario run. Every change is written to the ControlLog through LogChange. Bind must succeed
 * before Start, which records the address served and starts the log-watcher thread. That thread
 * ticks the scenario and wakes the log streams until the destructor stops it. Any text from
 * outside passes through ValidUtf8 before it goes into JSON.
 */
#include "control/control_server.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>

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

// A value outside the four levels is named "fault".
const char* LevelName(LogLevel level) {
  switch (level) {
    case LOG_COMMAND: return "command";
    case LOG_OK: return "ok";
    case LOG_ERROR: return "error";
    case LOG_FAULT: return "fault";
  }
  return "fault";
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 for a byte that starts none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // F0–F4 take four bytes, the rest from E0 up three, C2–DF two; a continuation byte (80–BF) or
  // C0/C1 takes none.
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  // A sequence cut off by the text's end counts as none, so only its lead byte is replaced.
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  const unsigned char second = byte(at + 1);
  // Second-byte limits: after E0 it must be A0 or above, after ED below A0, after F0 90 or above,
  // after F4 below 90.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second >= 0x90)) {
    return 0;
  }
  return length;
}

// `text` appended to `out`, each byte that starts no well-formed UTF-8 sequence as U+FFFD and each
// ASCII byte as `ascii` writes it: JSON holds nothing but UTF-8, while a port's or a file's name, a
// header or a query's value may hold any bytes.
template <typename Ascii>
void AppendValidUtf8(std::string& out, std::string_view text, Ascii ascii) {
  // A bad sequence is replaced one byte at a time: E2 82 at the text's end becomes two U+FFFD,
  // since E2 starts a cut-off sequence and 82 starts none.
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ascii(out, text[i]);
      ++i;
    } else if (const std::size_t length = Utf8SequenceLength(text, i); length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
}

// For every text from outside that goes into nlohmann::json, whose dump() throws on one that is not
// UTF-8.
std::string ValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  // ASCII bytes are copied unchanged.
  AppendValidUtf8(valid, text, [](std::string& out, char byte) { out += byte; });
  return valid;
}

// A label's value in Prometheus's text format: backslash, quote and line end escaped.
std::string MetricLabel(std::string_view text) {
  std::string label;
  // Escapes only after making the text UTF-8: a"b becomes a\"b, and a line end becomes the two
  // characters \n.
  for (const char c : ValidUtf8(text)) {
    if (c == '\\' || c == '"') label += '\\';
    if (c == '\n') {
      label += "\\n";
      continue;
    }
    label += c;
  }
  return label;
}

// `why` often quotes what the client sent.
void Fail(HttpResponse& response, int status, const std::string& why) {
  response.status = status;
  response.contentType = "application/json";
  // The error body is built from a UTF-8 copy of `why`.
  response.body = ErrorBody(ValidUtf8(why));
}

void Answer(HttpResponse& response, const json& body) {
  response.contentType = "application/json";
  response.body = body.dump();
}

// `text` as a JSON string.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  AppendValidUtf8(out, text, [](std::string& escaped, char byte) {
    if (byte == '"' || byte == '\\') {
      escaped += '\\';
      escaped += byte;
    } else if (static_cast<unsigned char>(byte) < 0x20) {
      escaped += "\\u00";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += byte;
    }
  });
  out += '"';
}

// One log line as the API gives it, written out by hand: a busy line streams thousands a second.
void AppendLogLineJson(std::string& out, const NumberedLine& kept) {
  // Milliseconds since the system clock's epoch.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(kept.line.when.time_since_epoch()).count();
  out += "{\"n\":";
  out += std::to_string(kept.number);
  out += ",\"level\":\"";
  out += LevelName(kept.line.level);
  out += "\",\"timeMs\":";
  out += std::to_string(millis);
  out += ",\"text\":";
  AppendJsonString(out, kept.line.text);
  out += '}';
}

// A log number given as `name`, or none after the answer that says why.
std::optional<std::uint64_t> LineNumber(const std::string& name, const std::string& given, HttpResponse& response) {
  const auto number = WholeNumber<std::uint64_t>(given);
  // The caller only has to return on an empty result: the 400 answer is already written.
  if (!number) Fail(response, 400, name + "='" + given + "' is not a whole number");
  return number;
}

// The body of a change as one JSON object, or none after the answer that says why.
std::optional<json> BodyObject(const HttpRequest& request, HttpResponse& response) {
  // Parsing without exceptions: malformed JSON gives a discarded value instead of throwing.
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    Fail(response, 400, "the body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

// A load or erase that did not happen, or happened but is not on the disk, after the answer that
// says so: the first may be asked again once the controller's transfer is over, the second is the
// machine's fault.
bool ChangeRefused(const ImageOutcome& outcome, HttpResponse& response) {
  // A transfer under way gives 409, an image not on the disk gives 500. Any other status is left
  // to the caller, which may still report it as a warning.
  if (outcome.status == ImageStatus::TransferUnderWay) {
    Fail(response, 409, OutcomeText(outcome));
    return true;
  }
  if (outcome.status == ImageStatus::NotOnDisk) {
    Fail(response, 500, OutcomeText(outcome));
    return true;
  }
  return false;
}

bool IsAddressLiteral(std::string_view name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    return name.find_first_not_of("0123456789abcdefABCDEF:.", 1) == name.size() - 1;
  }
  int parts = 0;
  for (std::size_t start = 0; start <= name.size(); ++parts) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    if (!WholeNumber<std::uint8_t>(std::string(name.substr(start, end - start)))) return false;
    start = end + 1;
  }
  return parts == 4;
}

// N of "/api/journals/N.jur".
std::optional<std::size_t> JournalNumber(const std::string& path) {
  constexpr std::string_view kPrefix = "/api/journals/";
  constexpr std::string_view kSuffix = ".jur";
  // The length check refuses "/api/journals/.jur", which has no number.
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) || path.size() <= kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  // "/api/journals/3.jur" gives 3.
  return WholeNumber<std::size_t>(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
}

}  // namespace

// A name that does not parse as a network line is a "pty" only when it equals the emulator's own
// pseudo-terminal; with none, it is "serial".
std::string LineKind(const std::string& name, const std::optional<std::string>& pseudoTerminal) {
  if (const auto network = serial::ParseNetworkLine(name)) {
    return network->wire == serial::NetworkLine::Wire::Raw ? "tcp" : "rfc2217";
  }
  return name == pseudoTerminal ? "pty" : "serial";
}

bool HostIsServed(std::string_view host, const std::string& servedHost, int port) {
  const std::string suffix = ":" + std::to_string(port);
  // The Host header must end in ":port", so a Host without a port is refused.
  if (!host.ends_with(suffix)) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  if (name == servedHost) return true;
  if (serial::IsLoopbackHost(servedHost)) return name == "localhost" || name == "127.0.0.1";
  // Every address of the machine is served: a browser names it by whichever it reached, while a
  // page that had a name of its own made to point here still sends that name.
  const bool everyAddress = servedHost == "0.0.0.0" || servedHost == "[::]" || servedHost == "::";
  // With every address served, only address literals pass: a name that merely resolves here is
  // refused.
  return everyAddress && IsAddressLiteral(name);
}

ControlServer::ControlServer(LineServer& lineServer, ControlLog& log, std::optional<std::string> pseudoTerminal)
    : server(lineServer),
      controlLog(log),
      ownPseudoTerminal(std::move(pseudoTerminal)),
      http([this](const HttpRequest& request) { return Serve(request); }, {.mostBodyBytes = kMostRequestBytes}) {}

ControlServer::~ControlServer() {
  {
    // Sets the flag under tickerLock, then notifies, so that WatchLog leaves its wait, sees the
    // flag and returns before the join.
    std::scoped_lock guard(tickerLock);
    tickerStopping = true;
  }
  ticker.notify_all();
  if (logWatcher.joinable()) logWatcher.join();
}

std::optional<BoundControl> ControlServer::Bind(const ControlAccess& access, std::string& error) {
  // Checks the port as a 16-bit number before trying to listen.
  if (!WholeNumber<std::uint16_t>(access.address.port)) {
    error = "the control port '" + access.address.port + "' is not a port number";
    return std::nullopt;
  }
  BoundControl bound{access, {}};
  std::string why;
  if (!bound.listener.Listen(access.address.host, access.address.port, why)) {
    error = "cannot listen for control requests on " + access.address.host + ":" + access.address.port + ": " + why;
    return std::nullopt;
  }
  return bound;
}

void ControlServer::Start(BoundControl bound) {
  // `served` is set before the HTTP server starts, because Admitted reads it for every request.
  served = std::move(bound.access);
  http.Start(std::move(bound.listener));
  logWatcher = std::thread([this] { WatchLog(); });
}

HttpResponse ControlServer::Serve(const HttpRequest& request) {
  HttpResponse response;
  // Admission comes before routing, so even an unknown path answers 403 or 401 to a request that
  // fails the checks.
  if (!Admitted(request, response)) return response;
  using Action = void (ControlServer::*)(const HttpRequest&, HttpResponse&);
  struct Route {
    const char* method;
    const char* path;
    Action action;
  };
  static constexpr Route kRoutes[] = {
      {"GET", "/", &ControlServer::Page},
      {"GET", "/api/status", &ControlServer::Status},
      {"GET", "/api/counters", &ControlServer::Counters},
      {"POST", "/api/counters/reset", &ControlServer::ResetCounters},
      {"GET", "/metrics", &ControlServer::Metrics},
      {"GET", "/api/log", &ControlServer::Log},
      {"GET", "/api/log/stream", &ControlServer::LogStream},
      {"PUT", "/api/faults", &ControlServer::PutFaults},
      {"DELETE", "/api/faults", &ControlServer::DeleteFaults},
      {"PUT", "/api/rtc", &ControlServer::PutClock},
      {"POST", "/api/line/drop", &ControlServer::DropLine},
      {"POST", "/api/firmware", &ControlServer::LoadFirmware},
      {"POST", "/api/journals", &ControlServer::LoadJournal},
      {"POST", "/api/erase", &ControlServer::Erase},
      {"PUT", "/api/scenario", &ControlServer::PutScenario},
      {"DELETE", "/api/scenario", &ControlServer::DeleteScenario},
      {"GET", "/api/verdict", &ControlServer::Verdict},
  };
  // HEAD is GET without the body, which the HTTP server leaves out.
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  // Journal downloads have numbered paths, so they are matched before the fixed route table.
  if (const auto journal = JournalNumber(request.path)) {
    if (method != "GET") {
      Fail(response, 405, request.method + " is not allowed on " + request.path + " (GET only)");
      response.headers.emplace_back("Allow", "GET");
    } else {
      SaveJournal(*journal, response);
    }
    return response;
  }
  // Collects the methods of every route on this path for a 405's Allow header: GET on /api/faults
  // answers "(PUT, DELETE only)".
  std::string allowed;
  for (const Route& route : kRoutes) {
    if (request.path != route.path) continue;
    if (method == route.method) {
      (this->*route.action)(request, response);
      return response;
    }
    // A HEAD request was mapped to GET above, yet the 405 text names the method as sent.
    allowed += allowed.empty() ? route.method : std::string(", ") + route.method;
  }
  if (allowed.empty()) {
    Fail(response, 404, "no such resource");
  } else {
    Fail(response, 405, request.method + " is not allowed on " + request.path + " (" + allowed + " only)");
    response.headers.emplace_back("Allow", allowed);
  }
  return response;
}

bool ControlServer::Admitted(const HttpRequest& request, HttpResponse& response) const {
  const std::string host = request.Header("host");
  if (!HostIsServed(host, served.address.host, Port())) {
    Fail(response, 403, "the Host header '" + host + "' is not the address served");
    return false;
  }
  // The page is the same for everyone and holds no data, and a browser cannot send the token when it
  // opens an address: the page takes the token from the address's fragment and sends it itself.
  const bool reading = request.method == "GET" || request.method == "HEAD";
  const bool page = reading && request.path == "/";
  constexpr std::string_view kBearer = "Bearer ";
  const std::string credentials = request.Header("authorization");
  // With no token configured, no request is asked for one. Otherwise everything but the page needs
  // "Bearer " followed by exactly the token.
  if (served.token && !page &&
      (!credentials.starts_with(kBearer) || credentials.substr(kBearer.size()) != *served.token)) {
    Fail(response, 401, "the request does not carry the control token");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return false;
  }
  // A cross-site form can send neither a JSON content type nor a header of its own, and a page's
  // script that could is stopped by the browser without a CORS answer, which this server never
  // gives.
  const bool json = request.Header("content-type").starts_with("application/json");
  // Only GET and HEAD are exempt: a firmware upload with a raw body needs the X-KPX-Control
  // header.
  if (!reading && !json && request.Header("x-kpx-control") != "1") {
    Fail(response, 403, "a change needs a JSON body or the header X-KPX-Control: 1");
    return false;
  }
  return true;
}

void ControlServer::Page(const HttpRequest&, HttpResponse& response) {
  response.contentType = "text/html; charset=utf-8";
  response.body = WebPage();
}

void ControlServer::Status(const HttpRequest&, HttpResponse& response) {
  const LineServer::Simulation simulated = server.Simulated();
  json status = {
      {"line", LineJson()},
      {"faults", simulated.line},
      {"clock", simulated.clock},
      {"uptimeSeconds",
       std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()},
  };
  Device& device = server.ServedDevice();
  if (device.ImagesLost()) {
    // With images lost, only the loss is reported and the memory is not summarised.
    status["imagesLost"] = ValidUtf8(device.LostImage());
  } else {
    const ImageSummary summary = device.WithMemory(SummariseImages);
    // InfoJson returns text, parsed here so that it is nested as an object and not embedded as a
    // string.
    status["images"] = json::parse(op::InfoJson(summary));
  }
  Answer(response, status);
}

json ControlServer::LineJson() const {
  const std::string name = server.PortName();
  json line = {{"kind", LineKind(name, ownPseudoTerminal)}, {"name", ValidUtf8(name)}, {"open", server.IsOpen()}};
  // "peer" is present only when the line has a peer address.
  if (const std::string peer = server.PeerAddress(); !peer.empty()) line["peer"] = ValidUtf8(peer);
  return line;
}

void ControlServer::PutFaults(const HttpRequest& request, HttpResponse& response) {
  const auto body = BodyObject(request, response);
  if (!body) return;
  const auto faults = body->find("faults");
  // Validation rejects the whole request at the first bad item, so the line's faults change only
  // when every rule parses.
  if (faults == body->end() || !faults->is_array()) {
    Fail(response, 400, "\"faults\" must be a list of faults as --fault takes them");
    return;
  }
  // The count is checked before any rule is parsed.
  if (faults->size() > kMostFaultRules) {
    Fail(response, 400,
         "\"faults\" holds " + std::to_string(faults->size()) + ": at most " + std::to_string(kMostFaultRules) +
             " faults are put on the line at once");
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
  // Only a non-negative integer passes: -1 and 1.5 are refused. A missing seed is taken from the
  // clock.
  if (seed != body->end() && !seed->is_number_unsigned()) {
    Fail(response, 400, "\"seed\" " + seed->dump() + " is not a whole number from 0 to 18446744073709551615");
    return;
  }
  chosen.seed = seed != body->end() ? seed->get<std::uint64_t>() : SeedFromClock();
  server.ChangeFaults(chosen);
  // The description is read back after the change; empty means the line has no faults, which gets
  // a fixed log text.
  const std::string described = server.Simulated().line;
  LogChange(request, described.empty() ? "помехи на линии сняты" : described);
  Answer(response, {{"faults", described}, {"seed", chosen.seed}});
}

void ControlServer::DeleteFaults(const HttpRequest& request, HttpResponse& response) {
  // Empty options take every fault off the line.
  server.ChangeFaults({});
  LogChange(request, "помехи на линии сняты");
  Answer(response, {{"faults", server.Simulated().line}});
}

void ControlServer::PutClock(const HttpRequest& request, HttpResponse& response) {
  const auto body = BodyObject(request, response);
  if (!body) return;
  // Both fields are optional: an empty object applies a default ClockSetting.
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
  // An empty description means the device clock follows the PC's, which gets a fixed log text.
  const std::string described = server.SetDeviceClock(setting);
  LogChange(request, described.empty() ? "часы устройства идут по часам ПК" : described);
  Answer(response, {{"clock", described}});
}

void ControlServer::Erase(const HttpRequest& request, HttpResponse& response) {
  Device& device = server.ServedDevice();
  if (device.ImagesLost()) {
    Fail(response, 409, device.LostImage());
    return;
  }
  // A refused erase has already been answered; any other outcome is reported as erased.
  if (ChangeRefused(device.EraseMemory(), response)) return;
  LogChange(request, text::kMemoryErased);
  Answer(response, {{"erased", true}});
}

void ControlServer::Log(const HttpRequest& request, HttpResponse& response) {
  std::uint64_t after = 0;
  if (const auto given = request.query.find("after"); given != request.query.end()) {
    const auto number = LineNumber("after", given->second, response);
    if (!number) return;
    after = *number;
  }
  // Starts at `after`, so an answer with no lines gives back the caller's own number to resume
  // from.
  std::uint64_t last = after;
  response.contentType = "application/json";
  response.body = "{\"lines\":[";
  for (const NumberedLine& kept : controlLog.After(after, kMostLogLines)) {
    // Each returned line is numbered above `after`, so `last` differs from `after` from the second
    // line on, and no comma comes before the first.
    if (last != after) response.body += ',';
    AppendLogLineJson(response.body, kept);
    last = kept.number;
  }
  response.body += "],\"last\":";
  response.body += std::to_string(last);
  response.body += '}';
}

void ControlServer::LogStream(const HttpRequest& request, HttpResponse& response) {
  // A browser that lost the stream comes back with the last line it had.
  std::uint64_t after = 0;
  const std::string resumed = request.Header("last-event-id");
  const auto given = request.query.find("after");
  if (!resumed.empty() || given != request.query.end()) {
    // A browser's Last-Event-ID takes precedence over the query's `after`.
    const auto number =
        resumed.empty() ? LineNumber("after", given->second, response) : LineNumber("Last-Event-ID", resumed, response);
    if (!number) return;
    after = *number;
  }
  response.contentType = "text/event-stream";
  response.headers.emplace_back("X-Accel-Buffering", "no");
  // Tells an EventSource client to reconnect after 1000 ms.
  response.body = "retry: 1000\n\n";
  // Called by the HTTP server for further events; the captured `after` advances past each line
  // sent. A full batch sets streamBehind, so WatchLog wakes the stream again even if no new line
  // was posted.
  response.more = [this, after]() mutable -> std::optional<std::string> {
    const std::vector<NumberedLine> lines = controlLog.After(after, kMostStreamedLines);
    if (lines.size() == kMostStreamedLines) streamBehind = true;
    std::string events;
    for (const NumberedLine& kept : lines) {
      events += "id: ";
      events += std::to_string(kept.number);
      events += "\ndata: ";
      AppendLogLineJson(events, kept);
      events += "\n\n";
      after = kept.number;
    }
    return events;
  };
  // The lines already kept go at once, not at the next line's tick.
  http.Wake();
}

void ControlServer::WatchLog() {
  std::uint64_t woken = 0;
  std::unique_lock lock(tickerLock);
  // Runs every kStreamPeriod, or earlier when notified, until the destructor sets tickerStopping.
  while (!tickerStopping) {
    ticker.wait_for(lock, kStreamPeriod);
    {
      // The scenario is ticked under scenarioLock, which the scenario handlers also hold while
      // they replace or judge the run.
      std::scoped_lock guard(scenarioLock);
      if (scenarioRun) scenarioRun->Tick(std::chrono::steady_clock::now());
    }
    const std::uint64_t last = controlLog.Last();
    // Wakes the streams when the log has grown or a stream was left behind. When the log also
    // grew, the flag is not cleared and wakes the streams once more at the next tick.
    if (last != woken || streamBehind.exchange(false)) {
      woken = last;
      http.Wake();
    }
  }
}

void ControlServer::Counters(const HttpRequest&, HttpResponse& response) {
  const LineCounters counted = server.Counters();
  Answer(response, {{"requests", counted.requests},
                    {"replies", counted.replies},
                    {"faults", counted.faults},
                    {"framesDropped", counted.framesDropped},
                    {"bytesIn", counted.bytesIn},
                    {"bytesOut", counted.bytesOut},
                    {"linesLost", counted.linesLost},
                    {"linesReopened", counted.linesReopened}});
}

void ControlServer::Metrics(const HttpRequest&, HttpResponse& response) {
  // Prometheus's text format: the line on every sample, so that one server scraping several
  // emulators tells their lines apart by it.
  const std::string line = "line=\"" + MetricLabel(server.PortName()) + "\"";
  std::string& out = response.body;
  const auto family = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  const auto sample = [&](const char* name, const std::string& labels, std::uint64_t value) {
    out += std::string(name) + "{" + line + labels + "} " + std::to_string(value) + "\n";
  };
  const auto byName = [&](const char* name, const char* label, const std::map<std::string, std::uint64_t>& counts) {
    // One sample per key in map order, so each key's label value is escaped separately.
    for (const auto& [key, count] : counts) sample(name, std::string(",") + label + "=\"" + MetricLabel(key) + "\"", count);
  };
  const LineCounters counted = server.Counters();
  family("kpx_requests_total", "counter", "Requests served, by command (POST /api/counters/reset sets the counters to 0).");
  byName("kpx_requests_total", "command", counted.requests);
  family("kpx_replies_total", "counter", "Replies sent, by status.");
  byName("kpx_replies_total", "status", counted.replies);
  family("kpx_faults_applied_total", "counter", "Faults applied to requests and replies, by kind.");
  byName("kpx_faults_applied_total", "kind", counted.faults);
  const std::pair<const char*, std::uint64_t> totals[] = {
      {"kpx_frames_dropped_total", counted.framesDropped}, {"kpx_bytes_in_total", counted.bytesIn},
      {"kpx_bytes_out_total", counted.bytesOut},          {"kpx_lines_lost_total", counted.linesLost},
      {"kpx_lines_reopened_total", counted.linesReopened},
  };
  // Help texts in the same order as `totals`, matched by index.
  const char* const totalsHelp[] = {"Frames thrown away: bad checksums, unknown commands, unfinished frames.",
                                    "Bytes received on the line.", "Bytes sent on the line.",
                                    "Times the line was lost.", "Times the line was opened again after a loss."};
  for (std::size_t i = 0; i < std::size(totals); ++i) {
    family(totals[i].first, "counter", totalsHelp[i]);
    sample(totals[i].first, "", totals[i].second);
  }
  Device& device = server.ServedDevice();
  const bool lost = device.ImagesLost();
  // Without images, zero journals are reported and the memory is not read.
  const std::size_t journals = lost ? 0 : device.WithMemory(SummariseImages).journalsNewestFirst.size();
  family("kpx_line_open", "gauge", "1 while the line is open.");
  sample("kpx_line_open", "", server.IsOpen() ? 1 : 0);
  family("kpx_images_lost", "gauge", "1 once an image file no longer backs the memory and the line is no longer served.");
  sample("kpx_images_lost", "", lost ? 1 : 0);
  family("kpx_journals_held", "gauge", "Journals that area J holds.");
  sample("kpx_journals_held", "", journals);
  family("kpx_uptime_seconds", "gauge", "Seconds since the control API started.");
  sample("kpx_uptime_seconds", "",
         static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
  // Prometheus's text exposition format.
  response.contentType = "text/plain; version=0.0.4; charset=utf-8";
}

void ControlServer::ResetCounters(const HttpRequest& request, HttpResponse& response) {
  server.ResetCounters();
  LogChange(request, "счётчики обнулены");
  // Answers with the counters just reset, in the form GET /api/counters gives.
  Counters(request, response);
}

void ControlServer::DropLine(const HttpRequest& request, HttpResponse& response) {
  const auto given = request.query.find("ms");
  const auto span = given == request.query.end() ? std::nullopt : WholeNumber<std::uint32_t>(given->second);
  // A missing, non-numeric, zero or too large `ms` gives 400: ms=0 and ms=abc are both refused.
  if (!span || *span == 0 || *span > kLongestDropMs) {
    Fail(response, 400,
         "ms=" + (given == request.query.end() ? std::string("(none)") : "'" + given->second + "'") +
             ": the line is dropped for 1 to " + std::to_string(kLongestDropMs) + " ms");
    return;
  }
  std::string why;
  // The line server may refuse the drop, and its reason comes back with 409.
  if (!server.DropLine(std::chrono::milliseconds(*span), why)) {
    Fail(response, 409, why);
    return;
  }
  LogChange(request, "линия отключена на " + std::to_string(*span) + " мс");
  Answer(response, {{"dropped", *span}});
}

void ControlServer::LoadFirmware(const HttpRequest& request, HttpResponse& response) {
  Device& device = server.ServedDevice();
  if (device.ImagesLost()) {
    Fail(response, 409, device.LostImage());
    return;
  }
  // An empty body is refused here; the journal load has no such check.
  if (request.body.empty()) {
    Fail(response, 400, "the body holds no firmware: send the file's bytes");
    return;
  }
  const auto bytes = std::as_bytes(std::span(request.body));
  const ImageOutcome outcome = device.LoadFirmware({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (ChangeRefused(outcome, response)) return;
  // Reports at most the area's size, whatever the body held.
  const std::size_t stored = std::min<std::size_t>(request.body.size(), KPX_AREA_F_SIZE);
  std::string what = "прошивка загружена (" + std::to_string(stored) + " байт)";
  json answer = {{"loaded", what}, {"bytes", stored}};
  // An outcome that is neither Done nor refused still gives 200, with its text added as a warning
  // and to the log line.
  if (outcome.status != ImageStatus::Done) {
    what += ": ";
    what += OutcomeText(outcome);
    answer["loaded"] = what;
    answer["warning"] = OutcomeText(outcome);
  }
  LogChange(request, what);
  Answer(response, answer);
}

void ControlServer::LoadJournal(const HttpRequest& request, HttpResponse& response) {
  Device& device = server.ServedDevice();
  if (device.ImagesLost()) {
    Fail(response, 409, device.LostImage());
    return;
  }
  const auto bytes = std::as_bytes(std::span(request.body));
  const ImageOutcome outcome = device.LoadJournal({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (ChangeRefused(outcome, response)) return;
  // Any outcome other than Done is a 400 that tells the size sent and the size a journal file has.
  if (outcome.status != ImageStatus::Done) {
    Fail(response, 400,
         OutcomeText(outcome) + " (" + std::to_string(request.body.size()) + " bytes, a journal file has " +
             std::to_string(KPX_JOURNAL_SIZE) + ")");
    return;
  }
  const std::string what = "журнал загружен в следующий слот";
  LogChange(request, what);
  Answer(response, {{"loaded", what}});
}

void ControlServer::SaveJournal(std::size_t newestFirst, HttpResponse& response) {
  Device& device = server.ServedDevice();
  if (device.ImagesLost()) {
    Fail(response, 409, device.LostImage());
    return;
  }
  std::vector<std::vector<std::uint8_t>> files = device.JournalFiles();
  // Numbers count from 1, the newest journal first; 0 or one past the count gives 404.
  if (newestFirst == 0 || newestFirst > files.size()) {
    Fail(response, 404,
         "no journal " + std::to_string(newestFirst) + ": the memory holds " + std::to_string(files.size()));
    return;
  }
  const std::vector<std::uint8_t>& file = files[newestFirst - 1];
  response.contentType = "application/octet-stream";
  response.body.assign(file.begin(), file.end());
  // The number is padded to two digits: journal 3 is named with 03, journal 12 with 12.
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + std::string(KPX_SAVED_JOURNAL_STEM) +
                                                           (newestFirst < 10 ? "0" : "") + std::to_string(newestFirst) +
                                                           ".jur\"");
}

void ControlServer::PutScenario(const HttpRequest& request, HttpResponse& response) {
  const auto body = BodyObject(request, response);
  if (!body) return;
  const auto text = body->find("scenario");
  if (text == body->end() || !text->is_string()) {
    Fail(response, 400, "\"scenario\" must be the scenario file's text");
    return;
  }
  // The files it names are the emulator's, from the folder it was started in.
  std::string error;
  // Parsed before the lock is taken, so a bad file is refused without waiting for a running tick.
  auto planned = scenario::ParseScenario(text->get<std::string>(), "scenario", std::filesystem::current_path(), error);
  if (!planned) {
    Fail(response, 400, error);
    return;
  }
  std::scoped_lock guard(scenarioLock);
  // A scenario of the command line runs to its verdict undisturbed.
  if (server.ServedDevice().Observer() != nullptr && !(scenarioRun && scenarioRun->Observes())) {
    Fail(response, 409, "the scenario of --scenario is running");
    return;
  }
  // The old run lets go of the device before the new one is set up.
  scenarioRun.reset();
  // Kept in a member because the run is built on a reference to it, so it must outlive the run.
  // When Prepare fails, no run remains.
  loadedScenario = std::make_unique<scenario::Scenario>(std::move(*planned));
  auto run = std::make_unique<scenario::LineScenario>(*loadedScenario, server, controlLog, nullptr);
  if (!run->Prepare(std::nullopt, error)) {
    Fail(response, 409, error);
    return;
  }
  run->Begin(std::chrono::steady_clock::now());
  scenarioRun = std::move(run);
  LogChange(request, "сценарий: шагов " + std::to_string(loadedScenario->steps.size()) + ", ожиданий " +
                         std::to_string(loadedScenario->expectations.size()));
  json steps = json::array();
  for (const scenario::Step& step : loadedScenario->steps) steps.push_back(step.name);
  Answer(response, {{"steps", steps}});
}

void ControlServer::DeleteScenario(const HttpRequest& request, HttpResponse& response) {
  std::scoped_lock guard(scenarioLock);
  // The run goes before the scenario it refers to.
  scenarioRun.reset();
  loadedScenario.reset();
  LogChange(request, "сценарий снят");
  Answer(response, json::object());
}

void ControlServer::Verdict(const HttpRequest&, HttpResponse& response) {
  std::scoped_lock guard(scenarioLock);
  if (!scenarioRun) {
    Fail(response, 404, "no scenario is loaded");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto ending = scenarioRun->Ending(now);
  // A run that has not ended is judged as stopped now.
  const scenario::Verdict verdict = scenarioRun->Judge(now, ending.value_or(scenario::Verdict::Ending::Stopped));
  json lines = json::array();
  for (const scenario::Verdict::Line& line : verdict.lines) {
    const char* state = line.state == scenario::Verdict::State::Met      ? "met"
                        : line.state == scenario::Verdict::State::Broken ? "broken"
                                                                         : "undecided";
    lines.push_back({{"name", line.name}, {"state", state}, {"seen", line.seen}});
  }
  json steps = json::array();
  // A run exists only while loadedScenario is set, since both are set in PutScenario and cleared
  // together.
  for (std::size_t i = 0; i < loadedScenario->steps.size(); ++i) {
    steps.push_back({{"name", loadedScenario->steps[i].name}, {"taken", scenarioRun->Taken(i)}});
  }
  Answer(response, {{"steps", steps},
                    {"expectations", lines},
                    {"ended", ending.has_value()},
                    {"timeLimit", ending == scenario::Verdict::Ending::TimeLimit},
                    {"exitStatus", verdict.ExitStatus()}});
}

void ControlServer::LogChange(const HttpRequest& request, const std::string& what) {
  // Every change is logged with the requesting peer.
  PostLog(controlLog, LOG_OK, "Управление (%s): %s", request.peer.c_str(), what.c_str());
}

}  // namespace kpx::control
