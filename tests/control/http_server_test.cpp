#include "control/http_server.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/http_client.h"

namespace kpx::control {
namespace {

using nlohmann::json;
using test::HttpClient;

// Events that a test posts for the stream's clients; the server takes them on its own thread.
struct StreamEvents {
  std::mutex mutex;
  std::deque<std::string> waiting;
  bool ended = false;

  void Post(std::string text) {
    std::lock_guard lock(mutex);
    waiting.push_back(std::move(text));
  }
  void End() {
    std::lock_guard lock(mutex);
    ended = true;
  }
  std::optional<std::string> Take() {
    std::lock_guard lock(mutex);
    if (ended) return std::nullopt;
    std::string all;
    for (const std::string& text : waiting) all += text;
    waiting.clear();
    return all;
  }
};

// A server that tells back what it was asked (/echo), fails (/throw) and streams (/stream).
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpLimits limits) {
    http.emplace([this](const HttpRequest& request) { return Handle(request); }, limits);
    HttpListener listener;
    std::string error;
    ASSERT_TRUE(listener.Listen("127.0.0.1", "0", error)) << error;
    http->Start(std::move(listener));
  }

  HttpResponse Handle(const HttpRequest& request) {
    if (request.path == "/throw") throw std::runtime_error("no luck");
    if (request.path == "/stream") {
      HttpResponse response{200, "text/event-stream", "first\n", {}, [this] { return events.Take(); }};
      return response;
    }
    json query = json::object();
    for (const auto& [name, value] : request.query) query[name] = value;
    const json echo = {{"method", request.method}, {"path", request.path}, {"query", query},
                       {"body", request.body},     {"peer", request.peer}, {"x", request.Header("x-test")}};
    return {200, "application/json", echo.dump(), {{"X-Served", "yes"}}, {}};
  }

  HttpClient Client() const { return HttpClient("127.0.0.1", http->Port()); }

  // Connected and with `bytes` sent.
  HttpClient Sent(std::string_view bytes) {
    HttpClient client = Client();
    EXPECT_TRUE(client.Connect()) << client.Error();
    EXPECT_TRUE(client.SendRaw(bytes)) << client.Error();
    return client;
  }

  StreamEvents events;
  std::optional<HttpServer> http;
};

HttpLimits SmallLimits() {
  HttpLimits limits;
  limits.mostHeaderBytes = 1024;
  limits.mostBodyBytes = 4096;
  return limits;
}

TEST_F(HttpServerTest, RawRequestsGetTheirStatusAndOnlyGoodOnesKeepTheConnection) {
  Start(SmallLimits());
  const std::string host = "Host: h\r\n";
  struct Case {
    std::string request;
    int status;
    bool keptOpen;
    const char* bodyPart;
  };
  const Case cases[] = {
      {"GET /echo HTTP/1.1\r\n" + host + "\r\n", 200, true, R"("path":"/echo")"},
      {"GET /e%63ho/a%20b?x=1&y&z=%41+B&&x=2 HTTP/1.1\r\n" + host + "\r\n", 200, true,
       R"("path":"/echo/a b","peer":"127.0.0.1:)"},
      {"GET /echo?x=1&y&z=%41+B&&x=2 HTTP/1.1\r\n" + host + "\r\n", 200, true, R"("query":{"x":"1","y":"","z":"A B"})"},
      {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 200, true,
       R"("body":"hello","method":"POST","path":"/echo","peer")"},
      {"POST /echo HTTP/1.1\r\n" + host + "X-TEST:  \tpadded \r\n\r\n", 200, true, R"("x":"padded")"},
      {"\r\nGET /echo HTTP/1.1\n" + host + "\n", 200, true, R"("path":"/echo")"},
      {"GET /echo HTTP/1.1\r\n" + host + "Connection: keep-alive, Close\r\n\r\n", 200, false, R"("path")"},
      {"GET /echo HTTP/1.0\r\n\r\n", 200, false, R"("path")"},
      {"GET /throw HTTP/1.1\r\n" + host + "\r\n", 500, true, "no luck"},
      {"GARBAGE\r\n\r\n", 400, false, "request line"},
      {"GET  /echo HTTP/1.1\r\n" + host + "\r\n", 400, false, "request line"},
      {"GET echo HTTP/1.1\r\n" + host + "\r\n", 400, false, "request target"},
      {"GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400, false, "request target"},
      {"GET /a%00b HTTP/1.1\r\n" + host + "\r\n", 400, false, "request target"},
      {"GET /echo HTTP/1.1\r\n\r\n", 400, false, "no Host"},
      {"GET /echo HTTP/1.1\r\n" + host + host + "\r\n", 400, false, "more than one Host"},
      {"GET /echo HTTP/1.1\r\n" + host + "No colon\r\n\r\n", 400, false, "header line"},
      {"GET /echo HTTP/1.1\r\n" + host + "Name : value\r\n\r\n", 400, false, "header line"},
      {"GET /echo HTTP/1.1\r\n" + host + "X-A: 1\r\n folded\r\n\r\n", 400, false, "folded"},
      {"GET /echo HTTP/1.1\r\n" + host + "X-A: 1\r2\r\n\r\n", 400, false, "bare CR"},
      {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400, false, "Content-Length"},
      {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, false,
       "Content-Length"},
      {"POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411, false,
       "Content-Length only"},
      {"POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 501, false, "gzip"},
      {"GET /echo HTTP/2.0\r\n" + host + "\r\n", 505, false, "2.0"},
      {"GET /echo HTTP/1.1\r\n" + host + "X-Long: " + std::string(1024, 'a') + "\r\n\r\n", 431, false, "1024 bytes"},
      {"GET /" + std::string(2000, 'a'), 431, false, "1024 bytes"},
      // Refused from its length alone: the body never comes.
      {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 4097\r\n\r\n", 413, false, "larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    HttpClient client = Sent(c.request);
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << client.Error();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_NE(reply->body.find(c.bodyPart), std::string::npos) << reply->body;
    EXPECT_EQ(reply->Header("content-type"), "application/json");
    if (c.status >= 400) {
      EXPECT_TRUE(json::parse(reply->body, nullptr, false).contains("error")) << reply->body;
    }
    EXPECT_EQ(reply->Header("connection") == "close", !c.keptOpen);
    if (c.keptOpen) {
      ASSERT_TRUE(client.SendRaw("GET /echo?again HTTP/1.1\r\n" + host + "\r\n"));
      const auto again = client.ReadReply();
      ASSERT_TRUE(again) << client.Error();
      EXPECT_NE(again->body.find("again"), std::string::npos);
    } else {
      EXPECT_TRUE(client.EndsConnection());
    }
  }
}

// Requests sent back to back are answered in order however the bytes arrive, a HEAD's answer has
// no body for the next one to be mistaken for, and a client that waits for "100 Continue" gets it.
TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderWhateverTheirCuts) {
  Start(SmallLimits());
  const std::string requests =
      "GET /echo?n=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /echo?n=2 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /echo?n=3 HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"
      "GET /echo?n=4 HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const std::size_t cut : {requests.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE("sent in pieces of " + std::to_string(cut));
    HttpClient client = Client();
    ASSERT_TRUE(client.Connect());
    for (std::size_t at = 0; at < requests.size(); at += cut) ASSERT_TRUE(client.SendRaw(requests.substr(at, cut)));
    for (const char* n : {"1", "2", "3", "4"}) {
      const bool head = std::string(n) == "2";
      const auto reply = client.ReadReply(head);
      ASSERT_TRUE(reply) << client.Error();
      ASSERT_EQ(reply->status, 200);
      EXPECT_EQ(reply->Header("x-served"), "yes");
      if (head) {
        EXPECT_NE(reply->Header("content-length"), "0");
        continue;
      }
      EXPECT_EQ(json::parse(reply->body)["query"]["n"], n) << reply->body;
      if (std::string(n) == "3") {
        EXPECT_EQ(json::parse(reply->body)["body"], "hello world");
      }
    }
  }

  HttpClient waiting = Sent("PUT /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  const auto go = waiting.ReadReply();
  ASSERT_TRUE(go) << waiting.Error();
  EXPECT_EQ(go->status, 100);
  ASSERT_TRUE(waiting.SendRaw("ok"));
  const auto done = waiting.ReadReply();
  ASSERT_TRUE(done) << waiting.Error();
  EXPECT_EQ(json::parse(done->body)["body"], "ok");
}

TEST_F(HttpServerTest, StreamSendsWhatEachWakeBringsAndEndsWithTheConnection) {
  Start({});
  HttpClient stream = Sent("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto head = stream.ReadReply(true);
  ASSERT_TRUE(head) << stream.Error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-type"), "text/event-stream");
  EXPECT_EQ(head->Header("cache-control"), "no-cache");
  EXPECT_EQ(head->Header("content-length"), "");

  std::string seen;
  ASSERT_TRUE(stream.ReadUntil("first\n", seen)) << seen;
  events.Post("second\n");
  http->Wake();
  ASSERT_TRUE(stream.ReadUntil("second\n", seen)) << seen;
  events.Post("third\n");
  events.Post("fourth\n");
  http->Wake();
  http->Wake();
  ASSERT_TRUE(stream.ReadUntil("fourth\n", seen)) << seen;
  EXPECT_EQ(seen, "first\nsecond\nthird\nfourth\n");

  // Meanwhile others are served on connections of their own.
  HttpClient other = Client();
  EXPECT_EQ(other.Get("/echo")->status, 200);

  events.End();
  http->Wake();
  EXPECT_TRUE(stream.EndsConnection());
}

TEST_F(HttpServerTest, StreamClientThatStopsReadingIsDroppedWithoutHoldingUpOthers) {
  HttpLimits limits;
  limits.mostQueuedStreamBytes = 256 * 1024;
  Start(limits);
  HttpClient stalled = Sent("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  HttpClient other = Client();
  ASSERT_EQ(other.Get("/echo")->status, 200);
  // Far more than the socket buffers on both ends take, so that it queues up at the server.
  const std::string event(512 * 1024, 'e');
  constexpr int kEvents = 64;
  for (int i = 0; i < kEvents; ++i) {
    events.Post(event);
    http->Wake();
    const auto reply = other.Get("/echo?n=" + std::to_string(i));
    ASSERT_TRUE(reply) << other.Error();
    ASSERT_EQ(reply->status, 200);
  }
  std::string seen;
  EXPECT_FALSE(stalled.ReadUntil("never sent", seen));
  EXPECT_LT(seen.size(), event.size() * kEvents) << "the stream was not cut";
  EXPECT_NE(stalled.Error(), "no answer within the guard");
}

TEST_F(HttpServerTest, IdleConnectionsTimeOutButStreamsDoNot) {
  HttpLimits limits;
  limits.idleTimeout = std::chrono::milliseconds(50);
  Start(limits);
  HttpClient stream = Sent("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.ReadUntil("first\n", seen));
  HttpClient idle = Client();
  ASSERT_EQ(idle.Get("/echo")->status, 200);
  EXPECT_TRUE(idle.EndsConnection());
  HttpClient halfSent = Sent("GET /echo HTTP/1.1\r\nHo");
  EXPECT_TRUE(halfSent.EndsConnection());

  events.Post("later\n");
  http->Wake();
  EXPECT_TRUE(stream.ReadUntil("later\n", seen)) << seen;
}

// Connections left open with nothing to do cannot keep out a client that asks something now: a
// newcomer past the limit takes the place of the one idle longest; with every place busy it is
// closed.
TEST_F(HttpServerTest, ConnectionsPastTheLimitTakeTheLongestIdlePlaceOrAreClosed) {
  HttpLimits limits;
  limits.mostConnections = 2;
  Start(limits);
  HttpClient first = Client();
  HttpClient second = Client();
  ASSERT_EQ(first.Get("/echo")->status, 200);
  ASSERT_EQ(second.Get("/echo")->status, 200);
  HttpClient third = Sent("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto answered = third.ReadReply();
  ASSERT_TRUE(answered) << third.Error();
  EXPECT_EQ(answered->status, 200);
  EXPECT_TRUE(first.EndsConnection());
  EXPECT_EQ(second.Get("/echo")->status, 200);

  HttpClient halfSent = Sent("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  HttpClient stream = Sent("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.ReadUntil("first\n", seen));
  HttpClient refused = Sent("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(refused.ReadReply());
}

TEST_F(HttpServerTest, DestructionClosesEveryConnectionAtOnce) {
  Start({});
  HttpClient keptAlive = Client();
  ASSERT_EQ(keptAlive.Get("/echo")->status, 200);
  HttpClient halfSent = Sent("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  HttpClient stream = Sent("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.ReadUntil("first\n", seen));

  const int port = http->Port();
  http.reset();
  for (HttpClient* client : {&keptAlive, &halfSent, &stream}) EXPECT_TRUE(client->EndsConnection());
  HttpClient late("127.0.0.1", port);
  EXPECT_FALSE(late.Connect() && late.SendRaw("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n") && late.ReadReply());
}

}  // namespace
}  // namespace kpx::control
