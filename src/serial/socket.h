#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "serial/port_backend.h"

// The system's TCP sockets, as a network line uses them: one file per platform (BSD sockets,
// Winsock). Every call that fails says why as a PortResult with the system's code and text.
namespace kpx::serial {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// A listening socket on `host` (a name or a numeric address, IPv6 in brackets or not) and
// `port`; port "0" takes any free one. Addresses are re-used at once, so that a line served
// again after a close binds where it was.
PortResult ListenOn(const std::string& host, const std::string& port, SocketHandle& listener);
// A connection to `host`:`port`, tried on each of the host's addresses within `limit` in all.
PortResult ConnectTo(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                     SocketHandle& connection);
// One waiting connection, or kNoSocket when none waits (or it went before it was taken) and, with
// `failed` set, when one waits that cannot be taken now (no descriptors left).
SocketHandle AcceptOne(SocketHandle listener, bool& failed);
// Non-blocking, Nagle off (a reply must not wait for the next one) and keepalive probes that
// find a vanished peer within about half a minute.
void TuneConnection(SocketHandle connection);
void CloseSocket(SocketHandle& socket);
// Tells the peer that nothing more comes, while what it still sends can be read.
void EndSending(SocketHandle socket);

// "127.0.0.1:5000" or "[::1]:5000"; empty when the system cannot tell.
std::string LocalAddress(SocketHandle socket);
std::string PeerAddress(SocketHandle socket);

struct Transfer {
  enum Status { Moved, WouldBlock, Closed, Failed };
  Status status;
  std::size_t count;    // for Moved
  PortResult problem;   // for Closed (a reset) and Failed
};
Transfer SendSome(SocketHandle socket, const std::uint8_t* data, std::size_t count);
Transfer ReceiveSome(SocketHandle socket, std::uint8_t* buffer, std::size_t size);

// A signal that a waiting thread sees among its sockets: raised until cleared.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  void Raise();
  void Clear();
  SocketHandle Handle() const { return handle; }

 private:
  SocketHandle handle = kNoSocket;
};

struct SocketWatch {
  SocketHandle handle;
  bool read;
  bool write;
  // What the wait found: readable also for a closed or broken connection, so that its read
  // tells why.
  bool readable = false;
  bool writable = false;
};
// Waits until a watched handle is ready or `limit` passes; a negative limit waits for ever.
void WaitForSockets(SocketWatch* watches, std::size_t count, std::chrono::milliseconds limit);

// A thread's wait on handles that it watches for reading all the time (its signals, a listener)
// and a few more that change from wait to wait. Where the system can join the steady ones into
// one handle (an epoll set on Linux) a wait costs what a wait on two handles costs, however many
// are kept: a reader that waits once a request spends its time on the request instead.
class SocketWaiter {
 public:
  SocketWaiter();
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // Watched for reading at every wait from now until Drop; Drop before the handle is closed.
  void Keep(SocketHandle handle);
  void Drop(SocketHandle handle);
  // Waits as WaitForSockets does, for the watches and the kept handles.
  void Wait(SocketWatch* watches, std::size_t count, std::chrono::milliseconds limit);
  // Whether the kept handle was readable at the last wait.
  bool Ready(SocketHandle kept) const;

 private:
  static constexpr std::size_t kMostKept = 4;
  SocketHandle kept[kMostKept];
  bool ready[kMostKept] = {};
  std::size_t keptCount = 0;
  SocketHandle joined = kNoSocket;  // the system's set of the kept handles, where it has one
};

}  // namespace kpx::serial
