/*
 * Implements the socket calls with BSD sockets on Linux: Lookup's getaddrinfo list feeds ListenOn
 * and ConnectTo, which try each address in turn and report the last failure when none works.
 * Connected sockets pass through TuneConnection, and SendSome and ReceiveSome turn errno into a
 * Transfer status, retrying on EINTR. WakeSignal is an eventfd counter. SocketWaiter adds its kept
 * handles to one epoll set and polls that set's descriptor together with up to seven per-wait
 * watches; only when the set's descriptor is readable does it ask epoll, without waiting, which
 * kept handles are ready.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "serial/socket.h"

namespace kpx::serial {
namespace {

using Clock = std::chrono::steady_clock;

// Zero is success; ETIMEDOUT becomes TimedOut and every other code Failed, each with the system's
// text for the code.
PortResult ResultOf(int code) {
  if (code == 0) return {};
  return {code == ETIMEDOUT ? PortResult::TimedOut : PortResult::Failed, code, SystemErrorText(code)};
}

// getaddrinfo's own codes have their own texts; EAI_SYSTEM means errno.
PortResult LookupResult(int code) {
  // With EAI_SYSTEM the cause is in errno, so it takes the errno path and its texts.
  if (code == EAI_SYSTEM) return ResultOf(errno);
  return {PortResult::Failed, code, ::gai_strerror(code)};
}

std::string HostOnly(const std::string& host) {
  // Strips one enclosing pair of brackets, so "[::1]" reaches getaddrinfo as "::1"; a lone "[" or
  // an unbracketed name passes unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// AF_UNSPEC returns IPv4 and IPv6 results alike; on success the caller owns `found` and must
// release it with freeaddrinfo.
PortResult Lookup(const std::string& host, const std::string& port, int flags, addrinfo*& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  const std::string name = HostOnly(host);
  const int code = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found);
  return code == 0 ? PortResult{} : LookupResult(code);
}

// ORs into the current status flags so that the others are kept.
void SetNonBlocking(int socket) { ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK); }

std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  std::string text;
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    text = host;
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    // Appended, not concatenated: GCC 12 at -O3 warns of an overlapping copy in "[" + a string.
    text.append(1, '[').append(host).append(1, ']');
    port = ntohs(v6.sin6_port);
  } else {
    return {};
  }
  text.append(1, ':').append(std::to_string(port));
  return text;
}

}  // namespace

PortResult ListenOn(const std::string& host, const std::string& port, SocketHandle& listener) {
  addrinfo* found = nullptr;
  if (const PortResult looked = Lookup(host, port, AI_PASSIVE, found); !looked.Ok()) return looked;
  // The result when no address is tried at all; each failing address then overwrites it with its
  // own reason.
  PortResult last = ResultOf(EADDRNOTAVAIL);
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    // Non-blocking, so that AcceptOne returns instead of waiting on an empty queue; close-on-exec
    // keeps started programs from inheriting the bound port.
    const int socket = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (socket < 0) {
      last = ResultOf(errno);
      continue;
    }
    // Set before bind, because that is where it takes effect.
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A failure of either call closes this socket and moves on; the first address that binds and
    // listens wins.
    if (::bind(socket, at->ai_addr, at->ai_addrlen) != 0 || ::listen(socket, SOMAXCONN) != 0) {
      last = ResultOf(errno);
      ::close(socket);
      continue;
    }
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
  // One deadline for all addresses: `limit` bounds the whole attempt, not each address.
  const auto deadline = Clock::now() + limit;
  PortResult last = ResultOf(EADDRNOTAVAIL);
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int socket = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (socket < 0) {
      last = ResultOf(errno);
      continue;
    }
    int code = ::connect(socket, at->ai_addr, at->ai_addrlen) == 0 ? 0 : errno;
    if (code == EINPROGRESS) {
      pollfd waiting{socket, POLLOUT, 0};
      int ready;
      do {
        // Rounded up so that 0.3 ms left still waits 1 ms; after the deadline it is 0 and poll
        // returns at once. Each EINTR retry recomputes what is left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      } while (ready < 0 && errno == EINTR);
      socklen_t size = sizeof code;
      if (ready < 0) {
        code = errno;
      } else if (ready == 0) {
        code = ETIMEDOUT;
      } else if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &size) != 0) {
        code = errno;
      }
    }
    if (code != 0) {
      last = ResultOf(code);
      ::close(socket);
      // A failed address is followed by the next only while time is left.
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
    // accept4 sets both flags on the new socket in the same call.
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket >= 0) return socket;
    // A connection reset while it waited in the queue is gone; the next may still wait.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // An empty queue is not a failure; anything else, such as running out of descriptors, sets
    // `failed`.
    failed = errno != EAGAIN && errno != EWOULDBLOCK;
    return kNoSocket;
  }
}

void TuneConnection(SocketHandle connection) {
  SetNonBlocking(connection);
  const int on = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(connection, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // First probe after 10 s of silence, then every 5 s, given up after 3: the default two hours
  // would keep a pulled cable's connection served all afternoon.
  const int idle = 10;
  const int interval = 5;
  // With these values the user timeout below comes to (10 + 5 × 3) × 1000 = 25000 ms, the time the
  // probes take to give up.
  const int probes = 3;
  ::setsockopt(connection, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(connection, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(connection, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // Unacknowledged bytes count too: a peer gone while replies wait is dropped as soon.
  const unsigned userTimeout = (idle + interval * probes) * 1000;
  ::setsockopt(connection, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

void CloseSocket(SocketHandle& socket) {
  // Closing kNoSocket does nothing, and the reset handle makes a second close harmless.
  if (socket == kNoSocket) return;
  ::close(socket);
  socket = kNoSocket;
}

// SHUT_WR only: the receiving half stays open.
void EndSending(SocketHandle socket) { ::shutdown(socket, SHUT_WR); }

std::string LocalAddress(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  // Any failure, such as an unconnected socket for PeerAddress, gives the empty string.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  return AddressText(address);
}

std::string PeerAddress(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  return AddressText(address);
}

Transfer SendSome(SocketHandle socket, const std::uint8_t* data, std::size_t count) {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE in the
    // process.
    const ssize_t sent = ::send(socket, data, count, MSG_NOSIGNAL);
    if (sent >= 0) return {Transfer::Moved, static_cast<std::size_t>(sent), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Transfer::WouldBlock, 0, {}};
    const int code = errno;
    // These codes mean the connection itself ended, so they report Closed with the reason;
    // anything else is Failed.
    const bool closed = code == EPIPE || code == ECONNRESET || code == ETIMEDOUT;
    return {closed ? Transfer::Closed : Transfer::Failed, 0, ResultOf(code)};
  }
}

Transfer ReceiveSome(SocketHandle socket, std::uint8_t* buffer, std::size_t size) {
  for (;;) {
    const ssize_t received = ::recv(socket, buffer, size, 0);
    if (received > 0) return {Transfer::Moved, static_cast<std::size_t>(received), {}};
    // Zero bytes is the peer's orderly close: Closed with no problem, unlike a reset, which
    // carries one.
    if (received == 0) return {Transfer::Closed, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Transfer::WouldBlock, 0, {}};
    const int code = errno;
    const bool closed = code == ECONNRESET || code == ETIMEDOUT || code == EPIPE;
    return {closed ? Transfer::Closed : Transfer::Failed, 0, ResultOf(code)};
  }
}

// A non-blocking counter starting at 0, so that Clear on a signal never raised returns at once.
WakeSignal::WakeSignal() : handle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() { CloseSocket(handle); }

void WakeSignal::Raise() {
  // Adding 1 makes the counter non-zero and so the handle readable.
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is still raised.
  [[maybe_unused]] const ssize_t ignored = ::write(handle, &one, sizeof one);
}

void WakeSignal::Clear() {
  std::uint64_t count;
  // One read returns the whole count and zeroes it, so a single Clear undoes any number of Raises.
  [[maybe_unused]] const ssize_t ignored = ::read(handle, &count, sizeof count);
}

void WaitForSockets(SocketWatch* watches, std::size_t count, std::chrono::milliseconds limit) {
  std::vector<pollfd> polled(count);
  for (std::size_t i = 0; i < count; ++i) {
    const short events = static_cast<short>((watches[i].read ? POLLIN : 0) | (watches[i].write ? POLLOUT : 0));
    polled[i] = {watches[i].handle, events, 0};
  }
  // A negative limit becomes -1, poll's wait for ever; other limits are capped at 2^30 ms so that
  // they fit an int.
  const int timeout = limit.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(limit.count(), 1 << 30));
  if (::poll(polled.data(), polled.size(), timeout) <= 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    const short seen = polled[i].revents;
    // Hang-up and error count as readable so that the read that follows reports them, but only for
    // watches that asked to read.
    watches[i].readable = (seen & (POLLIN | POLLHUP | POLLERR)) != 0 && watches[i].read;
    watches[i].writable = (seen & (POLLOUT | POLLERR)) != 0 && watches[i].write;
  }
}

// The epoll set that stands for all kept handles in each Wait.
SocketWaiter::SocketWaiter() : joined(::epoll_create1(EPOLL_CLOEXEC)) {}

SocketWaiter::~SocketWaiter() { CloseSocket(joined); }

void SocketWaiter::Keep(SocketHandle handle) {
  // Beyond four kept handles, Keep ignores the handle.
  if (keptCount == kMostKept) return;
  kept[keptCount] = handle;
  ready[keptCount++] = false;
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = handle;
  ::epoll_ctl(joined, EPOLL_CTL_ADD, handle, &interest);
}

void SocketWaiter::Drop(SocketHandle handle) {
  for (std::size_t i = 0; i < keptCount; ++i) {
    if (kept[i] != handle) continue;
    ::epoll_ctl(joined, EPOLL_CTL_DEL, handle, nullptr);
    // The last entry moves into the gap, so kept handles do not keep their order.
    kept[i] = kept[--keptCount];
    ready[i] = ready[keptCount];
    return;
  }
}

void SocketWaiter::Wait(SocketWatch* watches, std::size_t count, std::chrono::milliseconds limit) {
  // Slot 0 is the epoll set; watches beyond the seventh are neither polled nor updated.
  constexpr std::size_t kMostWatched = 7;
  pollfd polled[kMostWatched + 1];
  const std::size_t watched = std::min(count, kMostWatched);
  polled[0] = {joined, POLLIN, 0};
  for (std::size_t i = 0; i < watched; ++i) {
    const short events = static_cast<short>((watches[i].read ? POLLIN : 0) | (watches[i].write ? POLLOUT : 0));
    // A negative descriptor is left out by poll: a handle without interest costs nothing.
    polled[i + 1] = {events == 0 ? -1 : watches[i].handle, events, 0};
  }
  // Cleared before waiting, so that Ready reports only this wait.
  std::fill(ready, ready + keptCount, false);
  const int timeout = limit.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(limit.count(), 1 << 30));
  if (::poll(polled, watched + 1, timeout) <= 0) return;
  for (std::size_t i = 0; i < watched; ++i) {
    const short seen = polled[i + 1].revents;
    watches[i].readable = (seen & (POLLIN | POLLHUP | POLLERR)) != 0 && watches[i].read;
    watches[i].writable = (seen & (POLLOUT | POLLERR)) != 0 && watches[i].write;
  }
  // Only when a kept handle woke the wait: the set tells which.
  if (polled[0].revents == 0) return;
  // A zero timeout: the set's descriptor was readable, so epoll_wait only collects the ready
  // handles.
  epoll_event events[kMostKept];
  const int found = ::epoll_wait(joined, events, kMostKept, 0);
  for (int e = 0; e < found; ++e) {
    for (std::size_t i = 0; i < keptCount; ++i) {
      if (kept[i] == events[e].data.fd) ready[i] = true;
    }
  }
}

// A handle that is not kept is never reported ready.
bool SocketWaiter::Ready(SocketHandle handle) const {
  for (std::size_t i = 0; i < keptCount; ++i) {
    if (kept[i] == handle) return ready[i];
  }
  return false;
}

}  // namespace kpx::serial
