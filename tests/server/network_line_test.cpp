#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "serial/network_backend.h"
#include "serial/port_backend_posix.h"
#include "serial/traffic_recorder.h"
#include "server/line_server.h"
#include "support/pty_pair.h"
#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::Eventually;
using test::LogLine;
using test::MakeFrame;
using test::RecordingSink;
using test::TempDir;

constexpr std::uint8_t kIac = 255;
const Bytes kPing = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
const Bytes kPingReply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
constexpr auto kGuard = std::chrono::seconds(10);

// One end of a loopback TCP connection, as a test peer uses it.
class Peer {
 public:
  explicit Peer(int connected) : socket(connected) {}
  static Peer Connect(std::uint16_t port, std::optional<int> receiveBuffer = std::nullopt) {
    const int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) ::setsockopt(made, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof *receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(made, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return Peer(made);
  }
  Peer(Peer&& other) noexcept : socket(std::exchange(other.socket, -1)) {}
  ~Peer() {
    if (socket >= 0) ::close(socket);
  }

  void Send(const Bytes& bytes) const {
    ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Up to `count` bytes, fewer when the other end closes or the guard passes.
  Bytes Receive(std::size_t count) const {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{socket, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      std::uint8_t chunk[4096];
      const ssize_t read = ::recv(socket, chunk, std::min(sizeof chunk, count - got.size()), 0);
      if (read <= 0) break;
      got.insert(got.end(), chunk, chunk + read);
    }
    return got;
  }
  // True once the other end has closed or reset the connection.
  bool Closed() const {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) <= 0) return false;
    // A reset too: a socket closed with bytes unread in it resets the connection.
    std::uint8_t byte;
    return ::recv(socket, &byte, 1, MSG_PEEK) <= 0;
  }
  std::string LocalAddress() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  int Handle() const { return socket; }

 private:
  int socket;
};

// The line data of what a telnet peer sent: option talk and subnegotiations left out.
Bytes LineData(const Bytes& telnet) {
  Bytes data;
  for (std::size_t at = 0; at < telnet.size(); ++at) {
    if (telnet[at] != kIac) {
      data.push_back(telnet[at]);
    } else if (at + 1 < telnet.size() && telnet[at + 1] == kIac) {
      data.push_back(kIac);
      ++at;
    } else if (at + 1 < telnet.size() && telnet[at + 1] == 250) {
      while (at + 1 < telnet.size() && !(telnet[at] == kIac && telnet[at + 1] == 240)) ++at;
      ++at;
    } else {
      at += (at + 1 < telnet.size() && telnet[at + 1] >= 251) ? std::size_t{2} : std::size_t{1};
    }
  }
  return data;
}

bool Logged(RecordingSink& log, std::vector<LogLine>& seen, const std::string& part) {
  return Eventually([&] {
    for (LogLine& line : log.Take()) seen.push_back(std::move(line));
    return std::any_of(seen.begin(), seen.end(), [&](const LogLine& line) {
      return line.second.find(part) != std::string::npos;
    });
  });
}

// The line's traffic as the capture gets it, each direction joined.
class JoinedTraffic : public serial::TrafficRecorder {
 public:
  void Record(Direction direction, const std::uint8_t* bytes, std::uint32_t count) noexcept override {
    std::scoped_lock guard(mutex);
    (direction == Direction::Received ? received : sent).insert(
        (direction == Direction::Received ? received : sent).end(), bytes, bytes + count);
  }
  Bytes Received() {
    std::scoped_lock guard(mutex);
    return received;
  }
  Bytes Sent() {
    std::scoped_lock guard(mutex);
    return sent;
  }

 private:
  std::mutex mutex;
  Bytes received;
  Bytes sent;
};

// WILL COM-PORT-OPTION, then SET-BAUDRATE to the rate whose two low bytes are given; true once the
// answer (101 with the value) has come back.
bool SetBaudRate(const Peer& client, std::uint8_t high, std::uint8_t low) {
  client.Send({kIac, 251, 44, kIac, 250, 44, 1, 0, 0, high, low, kIac, 240});
  const Bytes answer{kIac, 250, 44, 101, 0, 0, high, low, kIac, 240};
  Bytes talk;
  return Eventually(
      [&] {
        const Bytes more = client.Receive(1);
        talk.insert(talk.end(), more.begin(), more.end());
        return std::search(talk.begin(), talk.end(), answer.begin(), answer.end()) != talk.end();
      },
      kGuard);
}

class ServedNetworkLine : public ::testing::Test {
 protected:
  void Serve(serial::NetworkLine::Wire wire, serial::NetworkServing serving = {}, bool pace = false) {
    std::string error;
    const auto wanted = serial::ParseServedAddress("0", wire, error);
    ASSERT_TRUE(wanted) << error;
    serial::PortResult failure;
    auto bound = serial::BindServedLine(*wanted, std::make_unique<serial::PosixPortBackend>(), serving, failure);
    ASSERT_TRUE(bound) << failure.text;
    port = static_cast<std::uint16_t>(std::stoi(bound->line.port));
    server.emplace(dir.path, log, std::move(bound->backend));
    server->RecordTraffic(&traffic);
    server->SimulateLine({}, pace);
    server->OpenNamedPort(bound->line.Name());
    ASSERT_TRUE(server->IsOpen());
  }

  TempDir dir;
  RecordingSink log;
  JoinedTraffic traffic;
  std::vector<LogLine> seen;
  std::uint16_t port = 0;
  std::optional<LineServer> server;
};

TEST_F(ServedNetworkLine, ANewClientReplacesTheOneBeforeItAndStartsWithAWholeFrame) {
  Serve(serial::NetworkLine::Wire::Raw);
  Peer first = Peer::Connect(port);
  first.Send(kPing);
  EXPECT_EQ(first.Receive(kPingReply.size()), kPingReply);
  EXPECT_TRUE(Logged(log, seen, "Соединение " + first.LocalAddress() + " открыто на 127.0.0.1:" + std::to_string(port)));
  // Half a frame left behind must not swallow the next client's first request.
  first.Send(Bytes(kPing.begin(), kPing.begin() + 3));

  Peer second = Peer::Connect(port);
  EXPECT_TRUE(first.Closed());
  EXPECT_TRUE(Logged(log, seen, "Соединение " + first.LocalAddress() + " заменено соединением " + second.LocalAddress()));
  second.Send(kPing);
  EXPECT_EQ(second.Receive(kPingReply.size()), kPingReply);
}

TEST_F(ServedNetworkLine, WithRefusalANewClientIsTurnedAwayWhileOneIsServed) {
  Serve(serial::NetworkLine::Wire::Raw, {true});
  Peer first = Peer::Connect(port);
  first.Send(kPing);
  ASSERT_EQ(first.Receive(kPingReply.size()), kPingReply);

  Peer second = Peer::Connect(port);
  EXPECT_TRUE(second.Closed());
  EXPECT_TRUE(Logged(log, seen, "Соединение " + second.LocalAddress() + " отклонено: линию занимает " + first.LocalAddress()));
  first.Send(kPing);
  EXPECT_EQ(first.Receive(kPingReply.size()), kPingReply) << "the first client is still served";
}

TEST_F(ServedNetworkLine, AClientThatGoesOrStopsReadingHoldsUpNoOther) {
  Serve(serial::NetworkLine::Wire::Raw);
  {
    Peer gone = Peer::Connect(port);
    gone.Send(kPing);
    ASSERT_EQ(gone.Receive(kPingReply.size()), kPingReply);
  }
  EXPECT_TRUE(Logged(log, seen, "закрыто клиентом"));
  EXPECT_TRUE(server->IsOpen()) << "a client that goes is no lost line";

  // A client that sends and never reads: its replies fill the connection until the line gives
  // them up, and the reader never waits on it.
  Peer deaf = Peer::Connect(port, 4096);
  Bytes pings;
  for (int i = 0; i < 2'000; ++i) pings.insert(pings.end(), kPing.begin(), kPing.end());
  for (int i = 0; i < 20; ++i) deaf.Send(pings);
  Peer next = Peer::Connect(port);
  next.Send(kPing);
  EXPECT_EQ(next.Receive(kPingReply.size()), kPingReply);
}

TEST_F(ServedNetworkLine, OverRfc2217RepliesLeaveAtTheClientsBaudAndTheCaptureHoldsLineBytesOnly) {
  Serve(serial::NetworkLine::Wire::Telnet, {}, true);
  Peer client = Peer::Connect(port);
  ASSERT_TRUE(SetBaudRate(client, 0x25, 0x80)) << "9600 baud";

  const Bytes read = MakeFrame(KPX_CMD_RDBLOCK);
  const auto sent = std::chrono::steady_clock::now();
  client.Send(read);
  // Read whole: the reply of an erased image is all IAC bytes, each sent twice.
  Bytes stream;
  while (LineData(stream).size() < 70) {
    const Bytes more = client.Receive(1);
    ASSERT_FALSE(more.empty());
    stream.insert(stream.end(), more.begin(), more.end());
  }
  // 70 bytes at 9600 baud take 73 ms on a wire; at the default 115,200 they would take 6.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(70));
  // The capture holds the line's bytes as a serial port carries them: no telnet talk, no IAC
  // doubled.
  const Bytes readReply = LineData(stream);
  EXPECT_TRUE(Eventually([&] { return traffic.Sent().size() >= readReply.size(); }));
  EXPECT_EQ(traffic.Received(), read);
  EXPECT_EQ(traffic.Sent(), readReply);
}

// Reads until the line data in what came holds `count` bytes, or the guard passes.
Bytes ReceiveLineData(const Peer& peer, std::size_t count, Bytes stream = {}) {
  while (LineData(stream).size() < count) {
    const Bytes more = peer.Receive(1);
    if (more.empty()) break;
    stream.insert(stream.end(), more.begin(), more.end());
  }
  return LineData(stream);
}

TEST_F(ServedNetworkLine, RepliesQueuedForAClientThatWasReplacedNeverReachTheNext) {
  Serve(serial::NetworkLine::Wire::Telnet, {}, true);
  {
    Peer slow = Peer::Connect(port);
    // 300 baud: the reply to a block read takes over two seconds on that wire.
    ASSERT_TRUE(SetBaudRate(slow, 0x01, 0x2C));
    slow.Send(MakeFrame(KPX_CMD_RDBLOCK));
    ASSERT_FALSE(ReceiveLineData(slow, 1).empty()) << "the reply has begun";
  }
  Peer next = Peer::Connect(port);
  next.Send(kPing);
  EXPECT_EQ(ReceiveLineData(next, kPingReply.size()), kPingReply);
}

TEST_F(ServedNetworkLine, ASuspendedClientGetsItsRepliesWhenItResumes) {
  Serve(serial::NetworkLine::Wire::Telnet);
  Peer client = Peer::Connect(port);
  const Bytes suspend{kIac, 250, 44, 8, kIac, 240};
  const Bytes resume{kIac, 250, 44, 9, kIac, 240};
  Bytes request = suspend;
  request.insert(request.end(), kPing.begin(), kPing.end());
  client.Send(request);
  // Longer than a reply's write time: a reply that waited for room would be given up by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pollfd waiting{client.Handle(), POLLIN, 0};
  Bytes early;
  while (::poll(&waiting, 1, 0) > 0) {
    const Bytes more = client.Receive(1);
    if (more.empty()) break;
    early.insert(early.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(LineData(early).empty()) << "nothing of the reply while suspended";
  client.Send(resume);
  EXPECT_EQ(ReceiveLineData(client, kPingReply.size(), early), kPingReply);
}

// Whether a client may connect now: refused while nothing listens.
bool Connects(std::uint16_t port) {
  const int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(made, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(made);
  return connected;
}

// A dropped served line lets its client go and takes no other until the line is back; the peer's
// address follows the client.
TEST_F(ServedNetworkLine, ADroppedLineLetsItsClientGoAndTakesNoneUntilItIsBack) {
  Serve(serial::NetworkLine::Wire::Raw);
  EXPECT_EQ(server->PeerAddress(), "") << "no client yet";
  Peer first = Peer::Connect(port);
  first.Send(kPing);
  ASSERT_EQ(first.Receive(kPingReply.size()), kPingReply);
  EXPECT_EQ(server->PeerAddress(), first.LocalAddress());

  std::string why;
  ASSERT_TRUE(server->DropLine(std::chrono::seconds(3), why));
  EXPECT_TRUE(first.Closed());
  EXPECT_EQ(server->PeerAddress(), "");
  EXPECT_FALSE(Connects(port)) << "a newcomer is refused while the line is away";
  EXPECT_TRUE(server->IsOpen());
  EXPECT_TRUE(Logged(log, seen, "Соединение " + first.LocalAddress() + " закрыто: линия отключена"));
  EXPECT_TRUE(Eventually([&] { return Connects(port); }, std::chrono::seconds(60)));

  Peer next = Peer::Connect(port);
  next.Send(kPing);
  EXPECT_EQ(next.Receive(kPingReply.size()), kPingReply);
  EXPECT_EQ(server->PeerAddress(), next.LocalAddress());
  const LineCounters counted = server->Counters();
  EXPECT_EQ(counted.linesLost, 1u);
  EXPECT_EQ(counted.linesReopened, 1u);

  // Ending the program during a drop does not wait for it.
  ASSERT_TRUE(server->DropLine(std::chrono::minutes(10), why));
  server->ClosePort();
  EXPECT_FALSE(server->IsOpen());
}

// A device server played by the test: it listens, and the line server connects to it.
class DeviceServer {
 public:
  DeviceServer() : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~DeviceServer() { ::close(listener); }
  Peer Accept() const { return Peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

  int listener;
  std::uint16_t port = 0;
};

TEST(ReachedNetworkLine, ServesThroughADeviceServerThatNeverAnswersAndLosesTheLineWithIt) {
  TempDir dir;
  RecordingSink log;
  DeviceServer deviceServer;
  LineServer server(dir.path, log, serial::MakeLineBackend(std::make_unique<serial::PosixPortBackend>()));
  server.OpenNamedPort("rfc2217://127.0.0.1:" + std::to_string(deviceServer.port));
  ASSERT_TRUE(server.IsOpen());
  Peer controllerSide = deviceServer.Accept();

  // The line is set up as a local port would be: 115,200 baud, DTR and RTS raised.
  const Bytes baud{kIac, 250, 44, 1, 0, 1, 0xC2, 0x00, kIac, 240};
  const Bytes dtr{kIac, 250, 44, 5, 8, kIac, 240};
  const Bytes rts{kIac, 250, 44, 5, 11, kIac, 240};
  Bytes setup;
  for (const Bytes& wanted : {baud, dtr, rts}) {
    ASSERT_TRUE(Eventually([&] {
      if (std::search(setup.begin(), setup.end(), wanted.begin(), wanted.end()) != setup.end()) return true;
      const Bytes more = controllerSide.Receive(1);
      setup.insert(setup.end(), more.begin(), more.end());
      return false;
    }, kGuard));
  }
  // Not one request acknowledged, and still served.
  controllerSide.Send(kPing);
  Bytes stream = setup;
  while (LineData(stream).size() < kPingReply.size()) {
    const Bytes more = controllerSide.Receive(1);
    ASSERT_FALSE(more.empty());
    stream.insert(stream.end(), more.begin(), more.end());
  }
  EXPECT_EQ(LineData(stream), kPingReply);

  { Peer gone = std::move(controllerSide); }
  EXPECT_TRUE(Eventually([&] { return !server.IsOpen(); }, kGuard)) << "a device server gone is a lost line";
}

// A dropped reached line closes its connection and connects again once the time is up.
TEST(ReachedNetworkLine, ADroppedLineConnectsAgainAfterTheDrop) {
  TempDir dir;
  RecordingSink log;
  DeviceServer deviceServer;
  LineServer server(dir.path, log, serial::MakeLineBackend(std::make_unique<serial::PosixPortBackend>()));
  const std::string address = "127.0.0.1:" + std::to_string(deviceServer.port);
  server.OpenNamedPort("socket://" + address);
  ASSERT_TRUE(server.IsOpen());
  Peer first = deviceServer.Accept();
  EXPECT_EQ(server.PeerAddress(), address);

  std::string why;
  ASSERT_TRUE(server.DropLine(std::chrono::milliseconds(200), why));
  EXPECT_TRUE(first.Closed());
  pollfd waiting{deviceServer.listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())), 1);
  Peer second = deviceServer.Accept();
  second.Send(kPing);
  EXPECT_EQ(second.Receive(kPingReply.size()), kPingReply);
  EXPECT_TRUE(server.IsOpen());
  EXPECT_EQ(server.PeerAddress(), address);
  EXPECT_EQ(server.Counters().linesReopened, 1u);
}

TEST(ReachedNetworkLine, ADeviceServerThatCannotBeReachedIsAPortThatCannotBeOpened) {
  TempDir dir;
  RecordingSink log;
  std::uint16_t unused;
  {
    DeviceServer closedAgain;
    unused = closedAgain.port;
  }
  LineServer server(dir.path, log, serial::MakeLineBackend(std::make_unique<serial::PosixPortBackend>()));
  server.OpenNamedPort("socket://127.0.0.1:" + std::to_string(unused));
  EXPECT_FALSE(server.IsOpen());
  const std::vector<LogLine> lines = log.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().second.find("socket://127.0.0.1:" + std::to_string(unused)), std::string::npos);
  EXPECT_NE(lines.back().second.find(std::strerror(ECONNREFUSED)), std::string::npos);
}

}  // namespace
}  // namespace kpx
