/*
 * Drives ControlServer's HTTP API against a LineServer that serves a pseudo-terminal. The fixture
 * binds the API to a free loopback port and sends requests through an HTTP client, while pings
 * written to the pty check what the line answers. One ControlLog is shared by the line, the API
 * and the tests, so line traffic and API changes both land in it and can be read back by number.
 * Further tests cover the token, the Host check, counters, uploads and the log stream, plus the
 * free functions HostIsServed and LineKind.
 */
#include "control/control_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "memory/geometry.h"
#include "operator/status.h"
#include "support/http_client.h"
#include "texts/kept_texts.h"
#include "support/pty_pair.h"
#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx::control {
namespace {

using test::Bytes;
using test::MakeFrame;
using test::PtyPair;
using test::RecordingSink;
using test::TempDir;

// The served device's reply to the ping that Ping writes; tests compare whole frames against it.
const Bytes kPingReply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});

// A change of `count` faults, each of which would hit the line.
std::string FaultList(std::size_t count) {
  // For example, FaultList(2) gives
  // {"faults":["lose-reply,first=1","lose-reply,first=1"],"seed":1}.
  nlohmann::json faults = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) faults.push_back("lose-reply,first=1");
  return nlohmann::json{{"faults", faults}, {"seed", 1}}.dump();
}

// A line server on a fresh pseudo-terminal with the API on a free loopback port.
class ControlServerTest : public ::testing::Test {
 protected:
  // Binds to port "0" so the system picks a free port, which api.Port() then reports to the
  // client. The ASSERTs only leave this function, so the test carries on without a client.
  void Serve(std::optional<std::string> token = std::nullopt) {
    line.OpenNamedPort(pty.path);
    ASSERT_TRUE(line.IsOpen());
    std::string error;
    auto bound = ControlServer::Bind(
        {{serial::NetworkLine::Role::Serve, serial::NetworkLine::Wire::Raw, "127.0.0.1", "0"}, std::move(token)},
        error);
    ASSERT_TRUE(bound) << error;
    api.Start(std::move(*bound));
    client.emplace("127.0.0.1", api.Port());
  }

  std::optional<test::HttpReply> Send(const std::string& method, const std::string& path, const std::string& body,
                                      test::HttpHeaders headers) {
    const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Content-Type"; });
    const bool marked = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "X-KPX-Control"; });
    // Non-GET requests without a type get one: text/plain when the control header is present,
    // application/json otherwise. Either one lets a change through. The 403 case gives text/plain
    // without the header, which a cross-site form can send.
    if (method != "GET" && !typed) headers.emplace_back("Content-Type", marked ? "text/plain" : "application/json");
    return client->Send(method, path, body, headers);
  }

  // A ping's reply, read as far as `expected` goes.
  Bytes Ping(const Bytes& expected) {
    pty.Write(MakeFrame(KPX_CMD_PING, {0x12, 0x34}));
    // Reads exactly as many bytes as the expected frame holds, so a shorter frame such as the
    // error reply is checked without waiting for bytes that never come.
    return pty.Read(expected.size());
  }

  // Members are built in this order. The log needs its sink, the line needs the directory and the
  // log, and the API needs the line, the log and the pty's path.
  TempDir dir;
  RecordingSink shown;
  ControlLog log{shown};
  PtyPair pty;
  LineServer line{dir.path, log};
  ControlServer api{line, log, pty.path};
  std::optional<test::HttpClient> client;
};

TEST_F(ControlServerTest, EndpointsAnswerGoodAndBadValues) {
  Serve();
  const test::HttpHeaders header{{"X-KPX-Control", "1"}};
  const std::string faultBound = "at most " + std::to_string(kMostFaultRules) + " faults";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    test::HttpHeaders headers;
    int status;
    const char* bodyPart;
  };
  // The cases run in order against one server, so each sees what the earlier ones changed. The
  // faults set by the first PUT show in the next status, and the DELETE clears them.
  const Case cases[] = {
      {"GET", "/api/status", "", {}, 200, R"("line":{"kind":"pty")"},
      {"GET", "/api/status", "", {}, 200, R"("firmwareVersion")"},
      {"PUT", "/api/faults", R"({"faults": ["lose-reply,p=10", "delay=300,every=5"], "seed": 42})", {}, 200,
       "Помехи на линии (--fault-seed 42): lose-reply,p=10; delay=300,every=5"},
      {"GET", "/api/status", "", {}, 200, "lose-reply,p=10"},
      {"PUT", "/api/faults", R"({"faults": ["lose-reply,p=200"]})", {}, 400, "lose-reply,p=200"},
      {"PUT", "/api/faults", R"({"faults": "noise"})", {}, 400, R"(\"faults\" must be a list)"},
      {"PUT", "/api/faults", R"({"faults": [7]})", {}, 400, "is not a string"},
      {"PUT", "/api/faults", R"({"faults": [], "seed": -1})", {}, 400, R"(\"seed\" -1)"},
      {"PUT", "/api/faults", FaultList(kMostFaultRules + 1), {}, 400, faultBound.c_str()},
      {"PUT", "/api/faults", FaultList(kMostFaultRules), {}, 200, R"("seed":1)"},
      {"PUT", "/api/faults", "noise", header, 400, "not a JSON object"},
      // What a cross-site form can send: neither a JSON type nor a header of its own.
      {"PUT", "/api/faults", R"({"faults": []})", {{"Content-Type", "text/plain"}}, 403, "X-KPX-Control"},
      {"DELETE", "/api/faults", "", header, 200, R"("faults":"")"},
      {"PUT", "/api/rtc", R"({"rtc": "@100", "frozen": true})", {}, 200, "1970-01-01T00:01:40Z, стоят"},
      {"GET", "/api/status", "", {}, 200, "1970-01-01T00:01:40Z"},
      {"PUT", "/api/rtc", R"({"rtc": "yesterday"})", {}, 400, R"(\"rtc\": )"},
      {"PUT", "/api/rtc", R"({"frozen": "yes"})", {}, 400, "neither true nor false"},
      {"PUT", "/api/rtc", "{}", {}, 200, R"("clock":"")"},
      {"POST", "/api/erase", "", header, 200, R"("erased":true)"},
      {"POST", "/api/erase", std::string(kMostRequestBytes + 1, 'x'), header, 413, "larger than"},
      {"GET", "/api/log?after=x", "", {}, 400, "after='x'"},
      {"GET", "/api/nothing", "", {}, 404, R"("error")"},
      {"DELETE", "/api/status", "", header, 405, "(GET only)"},
      {"GET", "/api/counters", "", {}, 200, R"("KPX_CMD_PING":0)"},
      {"POST", "/api/counters/reset", "", header, 200, R"("linesLost":0)"},
      {"POST", "/api/line/drop", "", header, 400, "ms=(none): the line is dropped for 1 to 600000 ms"},
      {"POST", "/api/line/drop?ms=0", "", header, 400, "ms='0'"},
      {"POST", "/api/line/drop?ms=600001", "", header, 400, "ms='600001'"},
      {"POST", "/api/line/drop?ms=20", "", header, 200, R"("dropped":20)"},
      {"POST", "/api/firmware", "", header, 400, "no firmware"},
      {"POST", "/api/journals", "abc", header, 400, "Указанный файл имеет неверный размер! (3 bytes"},
      {"GET", "/api/journals/1.jur", "", {}, 404, "no journal 1: the memory holds 0"},
      {"GET", "/api/journals/0.jur", "", {}, 404, "no journal 0"},
      {"PUT", "/api/journals/1.jur", "", header, 405, "(GET only)"},
      {"GET", "/api/journals/x.jur", "", {}, 404, "no such resource"},
      {"GET", "/api/log/stream?after=-1", "", {}, 400, "after='-1'"},
      // A page whose own name was made to resolve here (DNS rebinding).
      {"GET", "/api/status", "", {{"Host", "rebound.example:" + std::to_string(api.Port())}}, 403, "Host header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 80));
    const auto result = Send(c.method, c.path, c.body, c.headers);
    ASSERT_TRUE(result) << client->Error();
    EXPECT_EQ(result->status, c.status) << result->body;
    // Every answer, refusals included, must hold its expected part and be JSON, down to 404, 405
    // and 413.
    EXPECT_NE(result->body.find(c.bodyPart), std::string::npos) << result->body;
    EXPECT_EQ(result->Header("content-type"), "application/json");
  }
}

// A Host header, a query's value and the port's name may hold any bytes: a refusal that quotes them
// is still the refusal, and the status still names the port, each as JSON that a strict parser takes.
TEST_F(ControlServerTest, TextsThatAreNotUtf8ComeOutAsJsonInTheirOwnAnswers) {
  Serve();
  // A symlink whose name holds a byte that is not valid UTF-8 makes the status name the port with
  // that byte.
  const std::filesystem::path port = dir.path / "kpx-\xff";
  std::filesystem::create_symlink(pty.path, port);
  line.OpenNamedPort(port.string());
  ASSERT_TRUE(line.IsOpen());
  const struct {
    const char* method;
    const char* path;
    test::HttpHeaders headers;
    int status;
    const char* field;
    std::string part;
  } cases[] = {
      {"GET", "/api/status", {{"Host", "\xff"}}, 403, "/error", "Host header '\uFFFD'"},
      {"GET", "/api/log?after=%FF", {}, 400, "/error", "after='\uFFFD'"},
      {"POST", "/api/line/drop?ms=%FF", {{"X-KPX-Control", "1"}}, 400, "/error", "ms='\uFFFD'"},
      {"GET", "/api/status", {}, 200, "/line/name", "kpx-\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto reply = Send(c.method, c.path, "", c.headers);
    ASSERT_TRUE(reply) << client->Error();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // Parsing without exceptions gives a discarded value on bad JSON, so a body that is not strict
    // JSON fails the ASSERT instead of throwing.
    const auto body = nlohmann::json::parse(reply->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << reply->body;
    const nlohmann::json::json_pointer field(c.field);
    ASSERT_TRUE(body.contains(field)) << reply->body;
    EXPECT_NE(body[field].get<std::string>().find(c.part), std::string::npos) << reply->body;
  }
}

// A client ahead of the log, as one that kept its number from a longer run, waits for the lines
// past its number; the largest number is no way back to the first line.
TEST_F(ControlServerTest, LogPastTheLastLineGivesNoLines) {
  Serve();
  // The ping gives the log at least one line, so that Last() below is a real number.
  EXPECT_EQ(Ping(kPingReply), kPingReply);
  ASSERT_GE(log.Last(), 1u);
  // Both a number five past the end and the largest number must give no lines, and the largest
  // must not wrap round to the first line.
  for (const std::uint64_t after : {log.Last() + 5, std::numeric_limits<std::uint64_t>::max()}) {
    const auto page = nlohmann::json::parse(client->Get("/api/log?after=" + std::to_string(after))->body);
    EXPECT_TRUE(page["lines"].empty()) << page.dump();
    EXPECT_EQ(page["last"], after) << "the next ask goes on from the number asked";
  }
}

TEST_F(ControlServerTest, FaultsChangeTheNextReplyAndEveryChangeIsLoggedWithItsPeer) {
  Serve();
  EXPECT_EQ(Ping(kPingReply), kPingReply);

  ASSERT_EQ(client->Put("/api/faults", R"({"faults": ["error-reply"], "seed": 7})", "application/json")->status, 200);
  // The error-reply fault makes the very next ping come back as the error frame, and the DELETE
  // brings the normal reply back.
  EXPECT_EQ(Ping(MakeFrame(KPX_REPLY_ERROR)), MakeFrame(KPX_REPLY_ERROR));
  ASSERT_EQ(client->Delete("/api/faults", {{"X-KPX-Control", "1"}})->status, 200);
  EXPECT_EQ(Ping(kPingReply), kPingReply);

  const auto all = nlohmann::json::parse(client->Get("/api/log")->body);
  std::vector<std::string> changes;
  for (const auto& kept : all["lines"]) {
    const std::string text = kept["text"];
    // Keeps only the changes made through the API. These are tagged with the peer's address, and
    // the text after "): " is the change itself.
    if (text.starts_with("Управление (127.0.0.1:")) changes.push_back(text.substr(text.find("): ") + 3));
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"Помехи на линии (--fault-seed 7): error-reply",
                                               "помехи на линии сняты"}))
      << all.dump();

  // Only what came after the number asked for, numbered on.
  const std::uint64_t last = all["last"];
  // At least three lines are needed so that last - 2 is a real line number.
  ASSERT_GE(last, 3u);
  const auto tail = nlohmann::json::parse(client->Get("/api/log?after=" + std::to_string(last - 2))->body);
  ASSERT_EQ(tail["lines"].size(), 2u);
  EXPECT_EQ(tail["lines"][0]["n"], last - 1);
  EXPECT_EQ(tail["lines"][1]["text"], all["lines"][last - 1]["text"]);
  EXPECT_EQ(tail["last"], last);
}

// Faults switched over and over while requests are served: every reply is whole, either as served
// or as the fault makes it, and the status always names one of the two settings whole.
TEST_F(ControlServerTest, FaultsChangeSafelyWhileTheLineIsServed) {
  Serve();
  const std::string faulty = "Помехи на линии (--fault-seed 1): error-reply";
  // Three parties share the server: the switcher toggles the faults 100 times, the watcher reads
  // the status, and this thread pings the pty until the switcher is done.
  std::atomic<bool> switching{true};
  std::thread switcher([&] {
    test::HttpClient own("127.0.0.1", api.Port());
    for (int round = 0; round < 100; ++round) {
      const std::string body = round % 2 == 0 ? R"({"faults": ["error-reply"], "seed": 1})" : R"({"faults": []})";
      const auto result = own.Put("/api/faults", body, "application/json");
      // ADD_FAILURE rather than ASSERT, because an ASSERT inside the thread's lambda would only
      // end the lambda.
      if (!result || result->status != 200) ADD_FAILURE() << "round " << round;
    }
    switching = false;
  });
  std::thread watcher([&] {
    test::HttpClient own("127.0.0.1", api.Port());
    while (switching) {
      const auto result = own.Get("/api/status");
      if (!result) continue;
      const std::string described = nlohmann::json::parse(result->body)["faults"];
      // A status read mid-switch must name one setting whole: the full faulty text or nothing.
      if (described != faulty && !described.empty()) ADD_FAILURE() << described;
    }
  });
  const Bytes refused = MakeFrame(KPX_REPLY_ERROR);
  while (switching) {
    pty.Write(MakeFrame(KPX_CMD_PING, {0x12, 0x34}));
    // The error frame's length is read first. If it is the error frame, the fault answered;
    // otherwise the rest of the ping reply is read and the whole frame must match.
    Bytes reply = pty.Read(refused.size());
    ASSERT_EQ(reply.size(), refused.size());
    if (reply == refused) continue;
    const Bytes rest = pty.Read(kPingReply.size() - refused.size());
    reply.insert(reply.end(), rest.begin(), rest.end());
    ASSERT_EQ(reply, kPingReply);
  }
  switcher.join();
  watcher.join();
}

TEST_F(ControlServerTest, TokenIsRequiredWhenGiven) {
  Serve("s3cret");
  // With a token set, a request without it and one with a wrong token both get 401.
  EXPECT_EQ(client->Get("/api/status")->status, 401);
  EXPECT_EQ(client->Get("/api/status", {{"Authorization", "Bearer wrong"}})->status, 401);
  EXPECT_EQ(client->Get("/api/status", {{"Authorization", "Bearer s3cret"}})->status, 200);
}

// A browser cannot send the token when it opens the address, so the page, which holds no data, comes
// without it; everything the page then asks for still needs it, and the Host check stays.
TEST_F(ControlServerTest, PageIsServedAtTheRootByteForByteWithoutTheTokenTheApiStillNeeds) {
  Serve("s3cret");
  // KPX_WEB_PAGE_PATH names the page's source file, which must match the served page byte for
  // byte.
  std::ifstream file(KPX_WEB_PAGE_PATH, std::ios::binary);
  const std::string source{std::istreambuf_iterator<char>(file), {}};
  ASSERT_FALSE(source.empty());
  const auto page = client->Get("/");
  ASSERT_TRUE(page) << client->Error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page->body == source) << "the page built in differs from " << KPX_WEB_PAGE_PATH;

  const std::string rebound = "rebound.example:" + std::to_string(api.Port());
  const struct {
    const char* method;
    const char* path;
    test::HttpHeaders headers;
    int status;
  } cases[] = {
      {"GET", "/api/status", {}, 401},
      {"GET", "/api/status", {{"Authorization", "Bearer s3cret"}}, 200},
      {"GET", "/", {{"Host", rebound}}, 403},
      {"POST", "/", {{"X-KPX-Control", "1"}}, 401},
      {"GET", "/api/journals/1.jur", {}, 401},
  };
  for (const auto& c : cases) {
    const auto reply = Send(c.method, c.path, "", c.headers);
    ASSERT_TRUE(reply) << client->Error();
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path << ": " << reply->body;
  }
}

// Whatever bytes a request that is refused holds, before the token and the Host are looked at or
// by them, the refusal is JSON and the server serves the next connection.
TEST_F(ControlServerTest, RequestsWithBytesThatAreNotUtf8AreRefusedAsJsonAndTheServerServesOn) {
  Serve("s3cret");
  const std::string port = std::to_string(api.Port());
  const std::pair<std::string, int> cases[] = {
      {"GET /api/status HTTP/1.1\r\nHost: anything.example\r\nTransfer-Encoding: \xe9\r\n\r\n", 501},
      {"GET /api/status HTTP/1.1\r\nHost: \xe9:" + port + "\r\n\r\n", 403},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    test::HttpClient raw("127.0.0.1", api.Port());
    ASSERT_TRUE(raw.Connect()) << raw.Error();
    ASSERT_TRUE(raw.SendRaw(request)) << raw.Error();
    const auto reply = raw.ReadReply();
    ASSERT_TRUE(reply) << raw.Error();
    EXPECT_EQ(reply->status, status) << reply->body;
    const auto body = nlohmann::json::parse(reply->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << reply->body;
    // The fixture's client then gets a normal answer, which shows that the refused connection did
    // not stop the server.
    const auto next = client->Get("/api/status", {{"Authorization", "Bearer s3cret"}});
    ASSERT_TRUE(next) << client->Error();
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(ControlServerTest, CountersTellWhatTheLineCarriedUntilReset) {
  Serve();
  EXPECT_EQ(Ping(kPingReply), kPingReply);
  EXPECT_EQ(Ping(kPingReply), kPingReply);
  const auto counted = nlohmann::json::parse(client->Get("/api/counters")->body);
  EXPECT_EQ(counted["requests"]["KPX_CMD_PING"], 2) << counted.dump();
  EXPECT_EQ(counted["replies"]["KPX_REPLY_PING"], 2) << counted.dump();
  // Two pings give two replies, so the bytes sent out count as twice one ping reply's length.
  EXPECT_EQ(counted["bytesOut"], 2 * kPingReply.size()) << counted.dump();

  const auto reset = client->Post("/api/counters/reset", "", "text/plain", {{"X-KPX-Control", "1"}});
  ASSERT_EQ(reset->status, 200) << reset->body;
  // The reset's own reply already shows zero counts, and one more ping afterwards counts as 1.
  EXPECT_EQ(nlohmann::json::parse(reset->body)["requests"]["KPX_CMD_PING"], 0) << reset->body;
  EXPECT_EQ(Ping(kPingReply), kPingReply);
  EXPECT_EQ(nlohmann::json::parse(client->Get("/api/counters")->body)["requests"]["KPX_CMD_PING"], 1);
}

// An upload is the window's load: firmware from F's first byte on, a journal into the next slot,
// whose download is the very file.
TEST_F(ControlServerTest, UploadsLoadTheMemoryAndJournalsComeBackAsFiles) {
  Serve();
  const test::HttpHeaders binary{{"X-KPX-Control", "1"}, {"Content-Type", "application/octet-stream"}};
  std::string firmware(1000, '\x5A');
  // The firmware's version is taken from bytes 1 and 2, which op::FirmwareVersionText(0x34, 0x12)
  // also formats.
  firmware[1] = '\x34';
  firmware[2] = '\x12';
  const auto loaded = Send("POST", "/api/firmware", firmware, binary);
  ASSERT_TRUE(loaded) << client->Error();
  EXPECT_EQ(loaded->status, 200) << loaded->body;
  const auto status = nlohmann::json::parse(client->Get("/api/status")->body);
  EXPECT_EQ(status["images"]["firmwareVersion"], op::FirmwareVersionText(0x34, 0x12)) << status.dump();

  // One byte past area F is still loaded with a 200 and a warning, not refused.
  const auto tooLarge = Send("POST", "/api/firmware", std::string(KPX_AREA_F_SIZE + 1, '\0'), binary);
  EXPECT_EQ(tooLarge->status, 200);
  EXPECT_EQ(nlohmann::json::parse(tooLarge->body)["warning"], text::kFirmwareTooLarge);

  std::string journal(KPX_JOURNAL_SIZE, '\0');
  // i * 7 + i / 256 keeps 256-byte blocks from repeating. For example, i = 0 gives 0, while i =
  // 256 gives 1793, which is 1 as a byte.
  for (std::size_t i = 0; i < journal.size(); ++i) journal[i] = static_cast<char>(i * 7 + i / 256);
  ASSERT_EQ(Send("POST", "/api/journals", journal, binary)->status, 200);
  const auto saved = client->Get("/api/journals/1.jur");
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(saved->Header("content-type"), "application/octet-stream");
  // Slot 1 is downloaded under a two-digit file name.
  EXPECT_EQ(saved->Header("content-disposition"), "attachment; filename=\"journal-01.jur\"");
  EXPECT_TRUE(saved->body == journal) << "the journal came back changed";
  // Only one journal was loaded, so slot 2 is not found.
  EXPECT_EQ(client->Get("/api/journals/2.jur")->status, 404);

  const auto all = nlohmann::json::parse(client->Get("/api/log")->body);
  std::vector<std::string> changes;
  for (const auto& kept : all["lines"]) {
    const std::string text = kept["text"];
    if (text.starts_with("Управление (127.0.0.1:")) changes.push_back(text.substr(text.find("): ") + 3));
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "прошивка загружена (1000 байт)",
                         "прошивка загружена (" + std::to_string(KPX_AREA_F_SIZE) + " байт): " + text::kFirmwareTooLarge,
                         "журнал загружен в следующий слот"}));
}

// Log texts are the program's own and the system's: whatever bytes they hold come out as JSON that
// a strict parser takes, and the same on the stream.
TEST_F(ControlServerTest, LogTextsComeOutAsJsonWhateverTheyHold) {
  Serve();
  const std::pair<std::string, std::string> texts[] = {
      {R"(quote " and backslash \ in a path C:\KPX)", R"(quote " and backslash \ in a path C:\KPX)"},
      {"tab\tnew line\n\x01end", "tab\tnew line\n\x01end"},
      {"Линия снова подключена ✓", "Линия снова подключена ✓"},
      {"port /dev/\xff\xc3(\xe2\x82 and \xed\xa0\x80", "port /dev/\uFFFD\uFFFD(\uFFFD\uFFFD and \uFFFD\uFFFD\uFFFD"},
  };
  // The number the first posted text will get, one past the last line so far.
  const std::uint64_t first = log.Last() + 1;
  for (const auto& text : texts) log.Post(LOG_ERROR, text.first);
  const auto page = nlohmann::json::parse(client->Get("/api/log?after=" + std::to_string(first - 1))->body);
  ASSERT_EQ(page["lines"].size(), std::size(texts)) << page.dump();
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // Each pair's second text is what the first must decode to: valid text comes back unchanged,
    // and bytes that are not valid UTF-8 come back as U+FFFD.
    EXPECT_EQ(page["lines"][i]["text"], texts[i].second);
    EXPECT_EQ(page["lines"][i]["level"], "error");
    EXPECT_EQ(page["lines"][i]["n"], first + i);
  }
}

// The stream gives the lines kept so far at once and each later line as it comes, every one with
// its number, from the number a reconnecting browser says it had.
TEST_F(ControlServerTest, LogStreamGivesEveryLineFromWhereTheClientWas) {
  Serve();
  EXPECT_EQ(Ping(kPingReply), kPingReply);
  const std::uint64_t before = log.Last();
  // At least two lines are needed, so that Last-Event-ID before - 1 names a real line.
  ASSERT_GE(before, 2u);
  test::HttpClient stream("127.0.0.1", api.Port());
  ASSERT_TRUE(stream.Connect());
  const std::string host = "127.0.0.1:" + std::to_string(api.Port());
  ASSERT_TRUE(stream.SendRaw("GET /api/log/stream HTTP/1.1\r\nHost: " + host + "\r\nLast-Event-ID: " +
                             std::to_string(before - 1) + "\r\n\r\n"));
  std::string seen;
  ASSERT_TRUE(stream.ReadUntil("id: " + std::to_string(before) + "\n", seen)) << seen;
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos) << seen;
  // A reconnect that gives its last id gets only later lines, so the line it names is not sent
  // again.
  EXPECT_EQ(seen.find("id: " + std::to_string(before - 1) + "\n"), std::string::npos) << seen;

  EXPECT_EQ(Ping(kPingReply), kPingReply);
  // The ping adds two lines. Waiting for id before + 2 makes sure that line before + 1, checked
  // below as the command, has arrived.
  ASSERT_TRUE(stream.ReadUntil("id: " + std::to_string(before + 2) + "\n", seen)) << seen;
  const std::size_t event = seen.find("id: " + std::to_string(before + 1) + "\ndata: ");
  ASSERT_NE(event, std::string::npos) << seen;
  // The 6 skips "data: "; each event's JSON sits on that one line.
  const std::size_t data = seen.find("data: ", event) + 6;
  const auto streamed = nlohmann::json::parse(seen.substr(data, seen.find('\n', data) - data));
  EXPECT_EQ(streamed["n"], before + 1);
  EXPECT_EQ(streamed["level"], "command");
  EXPECT_NE(streamed["text"].get<std::string>().find("KPX_CMD_PING"), std::string::npos) << streamed.dump();
}

TEST(HostTest, OnlyTheServedAddressIsTakenAndNeverANameFromElsewhere) {
  struct Case {
    const char* host;
    const char* served;
    bool taken;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"localhost:8080", "127.0.0.1", true},
      {"127.0.0.1:8081", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"rebound.example:8080", "127.0.0.1", false},
      {"[::1]:8080", "[::1]", true},
      {"192.0.2.10:8080", "192.0.2.10", true},
      {"localhost:8080", "192.0.2.10", false},
      {"bench.lab:8080", "bench.lab", true},
      // Every address: whichever the browser reached, written out.
      {"192.0.2.10:8080", "0.0.0.0", true},
      {"127.0.0.1:8080", "0.0.0.0", true},
      {"[fe80::1]:8080", "[::]", true},
      {"rebound.example:8080", "0.0.0.0", false},
      {"192.0.2.256:8080", "0.0.0.0", false},
      {"192.0.2:8080", "0.0.0.0", false},
      {"[fe80::1%eth0]:8080", "[::]", false},
      {"0.0.0.0:8081", "0.0.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostIsServed(c.host, c.served, 8080), c.taken) << c.host << " served on " << c.served;
  }
}

TEST_F(ControlServerTest, EraseIsRefusedOnceTheImagesAreLost) {
  Serve();
  std::filesystem::remove(dir.path / "KPX_memj.bin");
  // With one memory image file gone, the line reports its images as not whole.
  ASSERT_FALSE(line.CheckImages());
  // The JSON type alone lets this change through; the refusal is 409 and names the missing file.
  const auto result = client->Post("/api/erase", R"({})", "application/json");
  EXPECT_EQ(result->status, 409);
  EXPECT_NE(result->body.find("KPX_memj.bin"), std::string::npos) << result->body;
  EXPECT_NE(client->Get("/api/status")->body.find("imagesLost"), std::string::npos);
}

// Reaching a device server and serving a client are the same kind of line; only the program's own
// pseudo-terminal is a pty, any other device a serial port.
TEST(LineKindTest, NamesTheKindOfEveryLine) {
  const std::optional<std::string> own = "/dev/pts/3";
  const std::pair<const char*, const char*> cases[] = {
      {"tcp-listen://127.0.0.1:5000", "tcp"},
      {"socket://10.0.0.5:4001", "tcp"},
      {"rfc2217-listen://[::1]:5000", "rfc2217"},
      {"rfc2217://10.0.0.5:4001", "rfc2217"},
      {"/dev/pts/3", "pty"},
      {"/dev/pts/4", "serial"},
      {"COM3", "serial"},
  };
  // Network names are told apart by their scheme, whether connecting or listening. Only the
  // program's own pty path is "pty", and any other device is "serial".
  for (const auto& [name, kind] : cases) EXPECT_EQ(LineKind(name, own), kind) << name;
  // Without an own pty, even that path is a serial port.
  EXPECT_EQ(LineKind("/dev/pts/3", std::nullopt), "serial");
}

}  // namespace
}  // namespace kpx::control
