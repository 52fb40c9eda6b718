#include "control/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Time that moves only when a test moves it.
struct FakeClock {
  std::atomic<std::chrono::steady_clock::rep> ticks{0};

  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
  }
  void Advance(std::chrono::steady_clock::duration by) { ticks += by.count(); }
};

// The size of an answer from /big: a few of them fill the queue of answers.
constexpr std::size_t kBigAnswer = 300 * 1024;

// A server that tells back what it was asked (/echo), fails (/throw), refuses quoting a header
// (/refuse), answers at length (/big) and streams (/stream, /stream?fail for one that throws).
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpLimits limits, HttpServer::Clock clock = {}) {
    http.emplace([this](const HttpRequest& request) { return Handle(request); }, limits, std::move(clock));
    HttpListener listener;
    std::string error;
    ASSERT_TRUE(listener.Listen("127.0.0.1", "0", error)) << error;
    http->Start(std::move(listener));
  }

  HttpResponse Handle(const HttpRequest& request) {
    if (request.path == "/throw") {
      if (request.query.contains("odd")) throw std::runtime_error("no luck \xe9");
      if (request.query.contains("other")) throw 42;
      throw std::runtime_error("no luck");
    }
    if (request.path == "/refuse") {
      return {403, "application/json", ErrorBody("the header '" + request.Header("x-test") + "' is refused"), {}, {}};
    }
    if (request.path == "/big") {
      const auto n = request.query.find("n");
      return {200,
              "application/octet-stream",
              std::string(kBigAnswer, 'b'),
              {{"X-N", n == request.query.end() ? "" : n->second}},
              {}};
    }
    if (request.path == "/stream") {
      HttpResponse response{200, "text/event-stream", "first\n", {}, [this] { return events.Take(); }};
      if (request.query.contains("fail")) {
        response.more = []() -> std::optional<std::string> { throw std::runtime_error("the stream broke \xff"); };
      }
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

  // Once a fresh connection is answered, the server has read what was sent before on the others.
  void Settle() {
    HttpClient probe = Client();
    const auto reply = probe.Get("/echo");
    ASSERT_TRUE(reply) << probe.Error();
    ASSERT_EQ(reply->status, 200);
  }

  StreamEvents events;
  FakeClock fake;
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
  const auto timedOut = halfSent.ReadReply();
  ASSERT_TRUE(timedOut) << halfSent.Error();
  EXPECT_EQ(timedOut->status, 408);
  EXPECT_TRUE(halfSent.EndsConnection());

  events.Post("later\n");
  http->Wake();
  EXPECT_TRUE(stream.ReadUntil("later\n", seen)) << seen;
}

// Connections left open with nothing to do cannot keep out a client that asks something now: a
// newcomer past the limit takes the place of the one idle longest; with every place busy (here
// streams) it is closed.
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

  HttpClient stream = Sent("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  HttpClient otherStream = Sent("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.ReadUntil("first\n", seen));
  ASSERT_TRUE(otherStream.ReadUntil("first\n", seen));
  HttpClient refused = Sent("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(refused.ReadReply());
}

// Half a request and then a byte now and then holds no place for long: past the limit a newcomer
// takes the place of an idle connection first, then of the one whose request began longest ago;
// a stream is kept, and so are the others, which are served once their requests are whole.
TEST_F(HttpServerTest, ConnectionsThatTrickleHalfARequestCannotKeepOutANewcomer) {
  HttpLimits limits;
  limits.mostConnections = 4;
  Start(limits);
  HttpClient stream = Sent("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.ReadUntil("first\n", seen));
  // The stream's next event is sent at a wait that began after all sent before: whatever came
  // then on the other connections has been read by the time it arrives.
  int syncs = 0;
  const auto settle = [&] {
    const std::string mark = "sync " + std::to_string(++syncs) + "\n";
    events.Post(mark);
    http->Wake();
    ASSERT_TRUE(stream.ReadUntil(mark, seen)) << seen;
  };
  std::deque<HttpClient> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(Sent("GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nX-Slow: "));
    settle();
  }
  for (HttpClient& client : slow) ASSERT_TRUE(client.SendRaw("a"));
  settle();

  HttpClient newcomer = Sent("GET /echo?n=new HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto served = newcomer.ReadReply();
  ASSERT_TRUE(served) << newcomer.Error();
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(slow[0].EndsConnection()) << "the request begun first should have made room";

  // The newcomer, answered, is idle now: it goes before a slow one.
  HttpClient another = Sent("GET /echo?n=another HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto servedToo = another.ReadReply();
  ASSERT_TRUE(servedToo) << another.Error();
  EXPECT_EQ(servedToo->status, 200);
  EXPECT_TRUE(newcomer.EndsConnection());

  for (const std::size_t i : {1u, 2u}) {
    ASSERT_TRUE(slow[i].SendRaw("b\r\n\r\n"));
    const auto reply = slow[i].ReadReply();
    ASSERT_TRUE(reply) << slow[i].Error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(json::parse(reply->body)["query"]["n"], std::to_string(i)) << reply->body;
  }
  settle();
}

// However its bytes trickle in, a request must be whole within its bound from its first byte: at
// the bound a 408 and the connection is closed, while one that is whole just before is served.
TEST_F(HttpServerTest, ARequestMustComeWholeWithinItsBoundHoweverItsBytesTrickle) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  HttpLimits limits;
  limits.requestTimeout = seconds(10);
  Start(limits, [this] { return fake.Now(); });
  HttpClient late = Sent("GET /echo?n=late HTTP/1.1\r\n");
  HttpClient inTime = Sent("GET /echo?n=in-time HTTP/1.1\r\n");
  Settle();
  for (int step = 0; step < 3; ++step) {
    fake.Advance(seconds(3));
    ASSERT_TRUE(late.SendRaw("X-A: 1\r\n"));
    ASSERT_TRUE(inTime.SendRaw("X-A: 1\r\n"));
    Settle();
  }
  fake.Advance(milliseconds(999));
  ASSERT_TRUE(inTime.SendRaw("Host: h\r\n\r\n"));
  const auto served = inTime.ReadReply();
  ASSERT_TRUE(served) << inTime.Error();
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(json::parse(served->body)["query"]["n"], "in-time");

  fake.Advance(milliseconds(1));
  ASSERT_TRUE(late.SendRaw("X"));
  const auto refused = late.ReadReply();
  ASSERT_TRUE(refused) << late.Error();
  EXPECT_EQ(refused->status, 408);
  EXPECT_EQ(refused->Header("connection"), "close");
  const json why = json::parse(refused->body, nullptr, false);
  ASSERT_TRUE(why.contains("error")) << refused->body;
  EXPECT_NE(why["error"].get<std::string>().find("10 s"), std::string::npos) << refused->body;
  EXPECT_TRUE(late.EndsConnection());

  // One that sends nothing more is ended by the bound as well, at the wake that finds it past.
  HttpClient silent = Sent("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  Settle();
  fake.Advance(seconds(10));
  http->Wake();
  const auto timedOut = silent.ReadReply();
  ASSERT_TRUE(timedOut) << silent.Error();
  EXPECT_EQ(timedOut->status, 408);
  EXPECT_TRUE(silent.EndsConnection());

  const auto again = inTime.Get("/echo?n=again");
  ASSERT_TRUE(again) << inTime.Error();
  EXPECT_EQ(again->status, 200);
}

// Answers that fill the queue many times over are all sent, in order, to a client that sends its
// requests at once, and to one that then ends its side, whose connection closes after the last.
TEST_F(HttpServerTest, PipelinedRequestsWithLargeAnswersAreAllAnsweredInOrder) {
  Start({});
  constexpr int kRequests = 10;
  std::string requests;
  for (int n = 0; n < kRequests; ++n) requests += "GET /big?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const bool halfClosed : {false, true}) {
    SCOPED_TRACE(halfClosed ? "then the client's side ended" : "the connection kept");
    HttpClient client = Sent(requests);
    if (halfClosed) serial::EndSending(client.Handle());
    for (int n = 0; n < kRequests; ++n) {
      const auto reply = client.ReadReply();
      ASSERT_TRUE(reply) << "answer " << n << ": " << client.Error();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->Header("x-n"), std::to_string(n));
      EXPECT_EQ(reply->body.size(), kBigAnswer);
    }
    if (halfClosed) {
      EXPECT_TRUE(client.EndsConnection());
    } else {
      const auto more = client.Get("/echo?n=more");
      ASSERT_TRUE(more) << client.Error();
      EXPECT_EQ(json::parse(more->body)["query"]["n"], "more");
    }
  }
}

// Bytes that are not UTF-8, in a refusal's text or a failure's, still make valid JSON, and
// nothing a request or a stream throws ends the server.
TEST_F(HttpServerTest, BytesThatAreNotUtf8AreAnsweredAsJsonAndNoFailureEndsTheServer) {
  Start(SmallLimits());
  const std::string replaced = "\xEF\xBF\xBD";
  struct Case {
    std::string request;
    int status;
    std::string errorPart;
    bool keptOpen;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \xe9\r\n\r\n", 501, "'" + replaced + "'", false},
      {"GET /refuse HTTP/1.1\r\nHost: h\r\nX-Test: caf\xe9\r\n\r\n", 403, "caf" + replaced, true},
      {"GET /throw?odd HTTP/1.1\r\nHost: h\r\n\r\n", 500, "no luck " + replaced, true},
      {"GET /throw?other HTTP/1.1\r\nHost: h\r\n\r\n", 500, "the request failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client = Sent(c.request);
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << client.Error();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    const json body = json::parse(reply->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << reply->body;
    EXPECT_NE(body["error"].get<std::string>().find(c.errorPart), std::string::npos) << reply->body;
    if (c.keptOpen) {
      const auto again = client.Get("/echo?again");
      ASSERT_TRUE(again) << client.Error();
      EXPECT_EQ(again->status, 200);
    } else {
      EXPECT_TRUE(client.EndsConnection());
    }
    const auto next = Client().Get("/echo");
    ASSERT_TRUE(next) << "the server no longer serves";
    EXPECT_EQ(next->status, 200);
  }

  HttpClient failing = Sent("GET /stream?fail HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(failing.ReadUntil("first\n", seen));
  http->Wake();
  EXPECT_TRUE(failing.EndsConnection());
  const auto next = Client().Get("/echo");
  ASSERT_TRUE(next) << "the server no longer serves";
  EXPECT_EQ(next->status, 200);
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
