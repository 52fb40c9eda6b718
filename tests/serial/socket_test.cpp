#include "serial/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The socket seam as a network line uses it, the same on every platform.
namespace kpx::serial {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Only against a hang: every wait ends as soon as its socket is ready.
constexpr std::chrono::milliseconds kGuard = 20s;

// Closed when the test ends, whatever it asserted.
struct Held {
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { CloseSocket(handle); }
  SocketHandle handle = kNoSocket;
};

bool Readable(SocketHandle socket, std::chrono::milliseconds limit) {
  SocketWatch watch{socket, true, false};
  WaitForSockets(&watch, 1, limit);
  return watch.readable;
}

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// A listener on `host`, a connection to it and its accepted end, as a served line has them.
struct Line {
  Held listener;
  Held client;
  Held served;
};

void Connect(const std::string& host, Line& line) {
  const PortResult listening = ListenOn(host, "0", line.listener.handle);
  ASSERT_TRUE(listening.Ok()) << listening.text;
  bool failed = true;
  EXPECT_EQ(AcceptOne(line.listener.handle, failed), kNoSocket) << "nobody has connected yet";
  EXPECT_FALSE(failed);
  const PortResult connected = ConnectTo(host, PortOf(LocalAddress(line.listener.handle)), kGuard, line.client.handle);
  ASSERT_TRUE(connected.Ok()) << connected.text;
  ASSERT_TRUE(Readable(line.listener.handle, kGuard));
  line.served.handle = AcceptOne(line.listener.handle, failed);
  ASSERT_NE(line.served.handle, kNoSocket);
  ASSERT_FALSE(failed);
  TuneConnection(line.served.handle);
}

// Up to `count` bytes; fewer where the connection ends first.
Bytes ReceiveUpTo(SocketHandle socket, std::size_t count, Transfer& last) {
  Bytes got;
  std::uint8_t buffer[512];
  while (got.size() < count && Readable(socket, kGuard)) {
    last = ReceiveSome(socket, buffer, std::min(sizeof buffer, count - got.size()));
    if (last.status == Transfer::Closed || last.status == Transfer::Failed) break;
    if (last.status == Transfer::Moved) got.insert(got.end(), buffer, buffer + last.count);
  }
  return got;
}

void SendAll(SocketHandle socket, const Bytes& bytes) {
  const Transfer sent = SendSome(socket, bytes.data(), bytes.size());
  ASSERT_EQ(sent.status, Transfer::Moved) << sent.problem.text;
  ASSERT_EQ(sent.count, bytes.size());
}

Bytes EveryByteValue() {
  Bytes bytes(256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(Sockets, CarryEveryByteValueBothWaysAndTellTheAddressesOnEachLoopback) {
  for (const auto& [host, shown] : {std::pair{"127.0.0.1", "127.0.0.1:"}, std::pair{"[::1]", "[::1]:"}}) {
    SCOPED_TRACE(host);
    Line line;
    Connect(host, line);
    EXPECT_EQ(LocalAddress(line.listener.handle).rfind(shown, 0), 0u) << LocalAddress(line.listener.handle);
    EXPECT_EQ(PeerAddress(line.served.handle), LocalAddress(line.client.handle));
    EXPECT_EQ(PeerAddress(line.client.handle), LocalAddress(line.listener.handle));

    const Bytes bytes = EveryByteValue();
    Transfer last{};
    SendAll(line.client.handle, bytes);
    EXPECT_EQ(ReceiveUpTo(line.served.handle, bytes.size(), last), bytes);
    SendAll(line.served.handle, bytes);
    EXPECT_EQ(ReceiveUpTo(line.client.handle, bytes.size(), last), bytes);

    // A peer that closes in order: the end of the connection, with no fault to tell.
    CloseSocket(line.client.handle);
    EXPECT_TRUE(ReceiveUpTo(line.served.handle, 1, last).empty());
    EXPECT_EQ(last.status, Transfer::Closed);
    EXPECT_EQ(last.problem.code, 0) << last.problem.text;
  }
}

TEST(Sockets, NeverBlockOnAConnectionThatHasNothingToGiveOrNoRoom) {
  Line line;
  Connect("127.0.0.1", line);
  std::uint8_t byte = 0;
  EXPECT_EQ(ReceiveSome(line.served.handle, &byte, 1).status, Transfer::WouldBlock);
  EXPECT_EQ(ReceiveSome(line.client.handle, &byte, 1).status, Transfer::WouldBlock);

  // The client never reads: the buffers on both sides fill, and then a send takes nothing.
  const Bytes chunk(64 * 1024, 0x5A);
  std::size_t queued = 0;
  Transfer sent{Transfer::Moved, 0, {}};
  while (sent.status == Transfer::Moved && queued < (std::size_t{1} << 30)) {
    sent = SendSome(line.served.handle, chunk.data(), chunk.size());
    queued += sent.count;
  }
  EXPECT_EQ(sent.status, Transfer::WouldBlock) << queued << " bytes queued; " << sent.problem.text;
}

TEST(Sockets, AResetByThePeerClosesTheConnection) {
  Line line;
  Connect("127.0.0.1", line);
  // Closed with bytes it never read, the served end resets the connection.
  SendAll(line.client.handle, EveryByteValue());
  ASSERT_TRUE(Readable(line.served.handle, kGuard));
  CloseSocket(line.served.handle);

  Transfer last{};
  EXPECT_TRUE(ReceiveUpTo(line.client.handle, 1, last).empty());
  // Closed, not Failed; with the system's reason where it tells a reset from an orderly end,
  // which Wine does not.
  EXPECT_EQ(last.status, Transfer::Closed) << last.problem.text;
}

// Refused at once, with the system's reason: not waited on until the limit, as a connect whose
// failure the wait does not see would be.
TEST(Sockets, AConnectionRefusedFailsWithTheSystemsReasonBeforeTheLimit) {
  std::string port;
  {
    Held listener;
    ASSERT_TRUE(ListenOn("127.0.0.1", "0", listener.handle).Ok());
    port = PortOf(LocalAddress(listener.handle));
  }
  Held connection;
  const PortResult refused = ConnectTo("127.0.0.1", port, kGuard, connection.handle);
  EXPECT_EQ(refused.outcome, PortResult::Failed) << refused.text;
  EXPECT_NE(refused.code, 0);
  EXPECT_FALSE(refused.text.empty());
  EXPECT_EQ(connection.handle, kNoSocket);
}

// A line served again after its close binds where it was, although the connection it served
// lingers on that port; while it is bound, no other listener takes the port.
TEST(Sockets, APortIsBoundAgainAfterItsLineClosedButNeverTwiceAtOnce) {
  std::string port;
  {
    Line line;
    Connect("127.0.0.1", line);
    port = PortOf(LocalAddress(line.listener.handle));
    Held second;
    const PortResult taken = ListenOn("127.0.0.1", port, second.handle);
    EXPECT_FALSE(taken.Ok());
    EXPECT_FALSE(taken.text.empty());
    // The served end closes first, as the emulator does when a line is closed.
    SendAll(line.client.handle, EveryByteValue());
    Transfer last{};
    ReceiveUpTo(line.served.handle, 256, last);
    CloseSocket(line.served.handle);
    ReceiveUpTo(line.client.handle, 1, last);
  }
  Held again;
  const PortResult rebound = ListenOn("127.0.0.1", port, again.handle);
  EXPECT_TRUE(rebound.Ok()) << rebound.text;
}

// The wait leaves out what it cannot or need not watch and still sees the signal among the rest.
TEST(WakeSignal, IsSeenAmongSocketsUntilClearedAndWakesAWaitWithoutLimit) {
  Line line;
  Connect("127.0.0.1", line);
  WakeSignal signal;
  ASSERT_NE(signal.Handle(), kNoSocket);
  const auto wait = [&](std::chrono::milliseconds limit) {
    SocketWatch watches[] = {
        {kNoSocket, true, true}, {line.served.handle, false, false}, {signal.Handle(), true, false}};
    WaitForSockets(watches, std::size(watches), limit);
    EXPECT_FALSE(watches[0].readable || watches[0].writable || watches[1].readable || watches[1].writable);
    return watches[2].readable;
  };
  EXPECT_FALSE(wait(0ms));
  signal.Raise();
  signal.Raise();
  EXPECT_TRUE(wait(kGuard));
  EXPECT_TRUE(wait(0ms)) << "raised until cleared";
  signal.Clear();
  EXPECT_FALSE(wait(0ms));

  std::thread raiser([&] { signal.Raise(); });
  EXPECT_TRUE(wait(-1ms));
  raiser.join();
}

}  // namespace
}  // namespace kpx::serial
