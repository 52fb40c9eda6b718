// Winsock first: <windows.h> alone brings the old Winsock 1 declarations.
#include <winsock2.h>
// The addresses and the keepalive control need Winsock's types above.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <type_traits>
#include <vector>

#include "serial/socket.h"

namespace kpx::serial {
namespace {

static_assert(std::is_same_v<SocketHandle, SOCKET> && kNoSocket == INVALID_SOCKET);

using Clock = std::chrono::steady_clock;

// TCP_KEEPCNT, which mingw-w64's headers lack. Windows takes it from 10 version 1703 on; older
// systems refuse it and send their own ten probes.
constexpr int kKeepaliveProbesOption = 16;

// Once per process and never undone: sockets live as long as the objects that hold them, which
// may be static.
void StartWinsock() {
  [[maybe_unused]] static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
}

PortResult ResultOf(int code) {
  if (code == 0) return {};
  std::string text = SystemErrorText(code);
  // Not every system has a text for every Winsock code (Wine lacks most): the code then tells.
  if (text.empty()) {
    text = "Winsock error ";
    text += std::to_string(code);
  }
  return {code == WSAETIMEDOUT ? PortResult::TimedOut : PortResult::Failed, code, text};
}

PortResult LastResult() { return ResultOf(::WSAGetLastError()); }

// A connection that the peer or the network ended, as against a call that went wrong. A failed
// keepalive probe comes as WSAENETRESET.
bool EndsConnection(int code) {
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAETIMEDOUT || code == WSAENETRESET;
}

std::string HostOnly(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// getaddrinfo answers with Winsock's own codes, which the system has texts for.
PortResult Lookup(const std::string& host, const std::string& port, int flags, addrinfo*& found) {
  StartWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  const std::string name = HostOnly(host);
  return ResultOf(::getaddrinfo(name.c_str(), port.c_str(), &hints, &found));
}

// Not inherited by programs that this one starts, which would keep a port bound after it ends.
SOCKET NewSocket(int family, int type, int protocol) {
  return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void SetNonBlocking(SOCKET socket) {
  u_long on = 1;
  // FIONBIO is unsigned, the call's argument is not.
  ::ioctlsocket(socket, static_cast<long>(FIONBIO), &on);
}

void SetFlag(SOCKET socket, int level, int option) {
  const BOOL on = TRUE;
  ::setsockopt(socket, level, option, reinterpret_cast<const char*>(&on), sizeof on);
}

std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    std::string text = host;
    text += ':';
    text += std::to_string(ntohs(v4.sin_port));
    return text;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    std::string text = "[";
    text += host;
    text += "]:";
    text += std::to_string(ntohs(v6.sin6_port));
    return text;
  }
  return {};
}

// select() rather than WSAPoll: WSAPoll never reports a connect that failed on older systems,
// which would hold the caller for the whole limit. A failed connect shows in the exception set.
int AwaitConnect(SOCKET socket, Clock::time_point deadline) {
  fd_set writable{};
  writable.fd_count = 1;
  writable.fd_array[0] = socket;
  fd_set failed = writable;
  const auto left =
      std::max(std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()), std::chrono::microseconds{0});
  timeval limit{};
  limit.tv_sec = static_cast<long>(left.count() / 1'000'000);
  limit.tv_usec = static_cast<long>(left.count() % 1'000'000);
  const int ready = ::select(0, nullptr, &writable, &failed, &limit);
  if (ready == 0) return WSAETIMEDOUT;
  if (ready == SOCKET_ERROR) return ::WSAGetLastError();
  if (failed.fd_count == 0) return 0;
  int code = 0;
  int size = sizeof code;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) == SOCKET_ERROR) {
    return ::WSAGetLastError();
  }
  return code != 0 ? code : WSAECONNREFUSED;
}

int ClampedCount(std::size_t count) { return static_cast<int>(std::min<std::size_t>(count, INT_MAX)); }

Transfer TransferOf(int done) {
  if (done != SOCKET_ERROR) return {Transfer::Moved, static_cast<std::size_t>(done), {}};
  const int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return {Transfer::WouldBlock, 0, {}};
  return {EndsConnection(code) ? Transfer::Closed : Transfer::Failed, 0, ResultOf(code)};
}

}  // namespace

PortResult ListenOn(const std::string& host, const std::string& port, SocketHandle& listener) {
  addrinfo* found = nullptr;
  if (const PortResult looked = Lookup(host, port, AI_PASSIVE, found); !looked.Ok()) return looked;
  PortResult last = ResultOf(WSAEADDRNOTAVAIL);
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const SOCKET socket = NewSocket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (socket == INVALID_SOCKET) {
      last = LastResult();
      continue;
    }
    // Not SO_REUSEADDR, which here lets another program bind the same port and take its
    // connections. The port can still be bound again at once: the accepted connections that
    // this end closes are reset (see TuneConnection) and leave no TIME_WAIT behind.
    SetFlag(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
    if (::bind(socket, at->ai_addr, static_cast<int>(at->ai_addrlen)) == SOCKET_ERROR ||
        ::listen(socket, SOMAXCONN) == SOCKET_ERROR) {
      last = LastResult();
      ::closesocket(socket);
      continue;
    }
    SetNonBlocking(socket);
    ::freeaddrinfo(found);
    listener = socket;
    return {};
  }
  ::freeaddrinfo(found);
  return last;
}

PortResult ConnectTo(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                     SocketHandle& connection) {
  addrinfo* found = nullptr;
  if (const PortResult looked = Lookup(host, port, 0, found); !looked.Ok()) return looked;
  const auto deadline = Clock::now() + limit;
  PortResult last = ResultOf(WSAEADDRNOTAVAIL);
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    SOCKET socket = NewSocket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (socket == INVALID_SOCKET) {
      last = LastResult();
      continue;
    }
    SetNonBlocking(socket);
    int code = ::connect(socket, at->ai_addr, static_cast<int>(at->ai_addrlen)) == 0 ? 0 : ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) code = AwaitConnect(socket, deadline);
    if (code != 0) {
      last = ResultOf(code);
      ::closesocket(socket);
      if (Clock::now() >= deadline) break;
      continue;
    }
    ::freeaddrinfo(found);
    connection = socket;
    TuneConnection(connection);
    return {};
  }
  ::freeaddrinfo(found);
  return last;
}

SocketHandle AcceptOne(SocketHandle listener, bool& failed) {
  failed = false;
  for (;;) {
    const SOCKET socket = ::accept(listener, nullptr, nullptr);
    if (socket != INVALID_SOCKET) return socket;
    const int code = ::WSAGetLastError();
    // A connection reset while it waited in the queue is gone; the next may still wait.
    if (code == WSAECONNRESET || code == WSAEINTR) continue;
    failed = code != WSAEWOULDBLOCK;
    return kNoSocket;
  }
}

void TuneConnection(SocketHandle connection) {
  SetNonBlocking(connection);
  SetFlag(connection, IPPROTO_TCP, TCP_NODELAY);
  SetFlag(connection, SOL_SOCKET, SO_KEEPALIVE);
  // First probe after 10 s of silence, then every 5 s, given up after 3: the default two hours
  // would keep a pulled cable's connection served all afternoon.
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  keepalive.keepalivetime = 10'000;
  keepalive.keepaliveinterval = 5'000;
  DWORD returned = 0;
  ::WSAIoctl(connection, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
  const DWORD probes = 3;
  ::setsockopt(connection, IPPROTO_TCP, kKeepaliveProbesOption, reinterpret_cast<const char*>(&probes), sizeof probes);
  // A connection this end closes is reset, not left in TIME_WAIT: with SO_EXCLUSIVEADDRUSE the
  // listener's port cannot be bound again while a connection accepted there lingers, and a line
  // closed and served again would be refused for minutes. Nothing it still held was wanted: its
  // client went or was replaced, or the line was closed.
  const linger abortive{1, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
}

void CloseSocket(SocketHandle& socket) {
  if (socket == kNoSocket) return;
  ::closesocket(socket);
  socket = kNoSocket;
}

void EndSending(SocketHandle socket) { ::shutdown(socket, SD_SEND); }

std::string LocalAddress(SocketHandle socket) {
  sockaddr_storage address{};
  int size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == SOCKET_ERROR) return {};
  return AddressText(address);
}

std::string PeerAddress(SocketHandle socket) {
  sockaddr_storage address{};
  int size = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) == SOCKET_ERROR) return {};
  return AddressText(address);
}

Transfer SendSome(SocketHandle socket, const std::uint8_t* data, std::size_t count) {
  return TransferOf(::send(socket, reinterpret_cast<const char*>(data), ClampedCount(count), 0));
}

Transfer ReceiveSome(SocketHandle socket, std::uint8_t* buffer, std::size_t size) {
  const int received = ::recv(socket, reinterpret_cast<char*>(buffer), ClampedCount(size), 0);
  if (received == 0) return {Transfer::Closed, 0, {}};
  return TransferOf(received);
}

// Winsock waits on sockets only: the signal is a loopback datagram socket that sends to itself.
WakeSignal::WakeSignal() {
  StartWinsock();
  SOCKET socket = NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int size = sizeof self;
  const auto* address = reinterpret_cast<sockaddr*>(&self);
  if (::bind(socket, address, size) == SOCKET_ERROR ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &size) == SOCKET_ERROR ||
      ::connect(socket, address, size) == SOCKET_ERROR) {
    ::closesocket(socket);
    return;
  }
  SetNonBlocking(socket);
  handle = socket;
}

WakeSignal::~WakeSignal() { CloseSocket(handle); }

void WakeSignal::Raise() {
  // A full queue (WSAEWOULDBLOCK) is still raised.
  const char one = 1;
  ::send(handle, &one, 1, 0);
}

void WakeSignal::Clear() {
  char drained[64];
  while (::recv(handle, drained, sizeof drained, 0) != SOCKET_ERROR) {
  }
}

void WaitForSockets(SocketWatch* watches, std::size_t count, std::chrono::milliseconds limit) {
  // WSAPoll refuses an invalid socket, and an entry without interest has nothing to report.
  std::vector<WSAPOLLFD> polled;
  std::vector<SocketWatch*> watched;
  for (SocketWatch* watch = watches; watch != watches + count; ++watch) {
    if (watch->handle == kNoSocket || (!watch->read && !watch->write)) continue;
    const short events = static_cast<short>((watch->read ? POLLRDNORM : 0) | (watch->write ? POLLWRNORM : 0));
    polled.push_back({watch->handle, events, 0});
    watched.push_back(watch);
  }
  const int timeout = limit.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(limit.count(), 1 << 30));
  // Nor does it take an empty set: nothing to watch is a plain wait.
  if (polled.empty()) {
    ::Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
    return;
  }
  if (::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout) <= 0) return;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    const short seen = polled[i].revents;
    watched[i]->readable = (seen & (POLLRDNORM | POLLHUP | POLLERR)) != 0 && watched[i]->read;
    watched[i]->writable = (seen & (POLLWRNORM | POLLERR)) != 0 && watched[i]->write;
  }
}

// Winsock has no set that one handle stands for: the kept handles are polled with the rest.
SocketWaiter::SocketWaiter() = default;

SocketWaiter::~SocketWaiter() = default;

void SocketWaiter::Keep(SocketHandle handle) {
  if (keptCount == kMostKept) return;
  kept[keptCount] = handle;
  ready[keptCount++] = false;
}

void SocketWaiter::Drop(SocketHandle handle) {
  for (std::size_t i = 0; i < keptCount; ++i) {
    if (kept[i] != handle) continue;
    kept[i] = kept[--keptCount];
    ready[i] = ready[keptCount];
    return;
  }
}

void SocketWaiter::Wait(SocketWatch* watches, std::size_t count, std::chrono::milliseconds limit) {
  std::vector<SocketWatch> all;
  all.reserve(keptCount + count);
  for (std::size_t i = 0; i < keptCount; ++i) all.push_back({kept[i], true, false});
  all.insert(all.end(), watches, watches + count);
  WaitForSockets(all.data(), all.size(), limit);
  for (std::size_t i = 0; i < keptCount; ++i) ready[i] = all[i].readable;
  for (std::size_t i = 0; i < count; ++i) watches[i] = all[keptCount + i];
}

bool SocketWaiter::Ready(SocketHandle handle) const {
  for (std::size_t i = 0; i < keptCount; ++i) {
    if (kept[i] == handle) return ready[i];
  }
  return false;
}

}  // namespace kpx::serial
