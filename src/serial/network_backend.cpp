#include "serial/network_backend.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "serial/socket.h"
#include "serial/telnet.h"

namespace kpx::serial {
namespace {

using Clock = std::chrono::steady_clock;

// A device server that takes the connection but never answers must not hold the owner for long:
// a lost line is tried again every second.
constexpr auto kConnectLimit = std::chrono::seconds(3);
// Telnet answers and the rest of an escaped reply wait here when the socket takes no more; a
// client that floods requests and never reads loses answers beyond this, not memory.
constexpr std::size_t kOutgoingLimit = 64 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

PortResult NotANetworkLine(const std::string& reason) { return {PortResult::Failed, 0, reason}; }

class NetworkPortBackend final : public PortBackend {
 public:
  NetworkPortBackend(std::unique_ptr<PortBackend> deviceBackend, NetworkServing servingRules)
      : devices(std::move(deviceBackend)), serving(servingRules) {
    waiter.Keep(stopSignal.Handle());
    waiter.Keep(transmitSignal.Handle());
  }
  ~NetworkPortBackend() override {
    Close();
    CloseSocket(bound);
  }

  // Takes a listener bound for `name` before the line is first opened.
  void KeepBound(SocketHandle boundListener, std::string name) {
    bound = boundListener;
    boundName = std::move(name);
  }

  void RequestStop() override {
    stopSignal.Raise();
    devices->RequestStop();
  }
  void ClearStop() override {
    stopSignal.Clear();
    devices->ClearStop();
  }
  void RequestTransmit() override {
    transmitSignal.Raise();
    devices->RequestTransmit();
  }
  void ClearTransmit() override {
    transmitSignal.Clear();
    devices->ClearTransmit();
  }

  PortResult Open(const std::string& name) override {
    Close();
    if (!IsNetworkLineName(name)) return devices->Open(name);
    std::string reason;
    const std::optional<NetworkLine> parsed = ParseNetworkLine(name, &reason);
    if (!parsed) return NotANetworkLine(reason);
    line = *parsed;
    if (line.role == NetworkLine::Role::Serve) {
      if (bound != kNoSocket && name == boundName) {
        listener = std::exchange(bound, kNoSocket);
      } else if (const PortResult listening = ListenOn(line.host, line.port, listener); !listening.Ok()) {
        return listening;
      }
      WatchListener(true);
    } else {
      if (const PortResult connected = ConnectTo(line.host, line.port, kConnectLimit, connection);
          !connected.Ok()) {
        return connected;
      }
      SetPeer(PeerAddress(connection));
      if (line.wire == NetworkLine::Wire::Telnet) telnet.emplace(TelnetLine::Side::Client);
      Notice(false, "Соединение с " + peer + " открыто");
    }
    network = true;
    return {};
  }

  bool IsOpen() const override { return network || devices->IsOpen(); }

  PortResult SetTimeouts(const CommTimeouts& value) override {
    if (!network) return devices->SetTimeouts(value);
    timeouts = value;
    return {};
  }
  PortResult SetEventMask(std::uint32_t mask) override { return network ? PortResult{} : devices->SetEventMask(mask); }
  PortResult SetQueueSizes(std::uint32_t size) override {
    return network ? PortResult{} : devices->SetQueueSizes(size);
  }
  PortResult ReadLineSettings() override { return network ? PortResult{} : devices->ReadLineSettings(); }
  // A device server's port is set as a local one would be; a served line is set by its client.
  PortResult WriteLineSettings(const LineSettings& settings) override {
    if (!network) return devices->WriteLineSettings(settings);
    if (line.role == NetworkLine::Role::Reach && telnet) {
      Queue(telnet->Opening(settings));
      return SendWaiting();
    }
    return {};
  }
  void ClearErrors() override {
    if (!network) devices->ClearErrors();
  }
  // A connection holds nothing from before it was made that a purge should throw away.
  void PurgeInput() override {
    if (!network) devices->PurgeInput();
  }
  void Close() override {
    if (!network) {
      devices->Close();
      return;
    }
    DropConnection();
    WatchListener(false);
    CloseSocket(listener);
    acceptPausedUntil.reset();
    peerChanged = false;
    network = false;
  }
  // A served line passes bytes on at once; a device server's port keeps its own pace.
  bool VirtualLine() const override {
    return network ? line.role == NetworkLine::Role::Serve : devices->VirtualLine();
  }

  Wake WaitForWork(const OutputWait& output) override {
    if (!network) return devices->WaitForWork(output);
    // The reader's own replies are due: where the last read emptied the socket, whatever comes
    // now is the next request's and waits for the wait after the write, as on a serial port. A
    // stop request has been looked for already.
    if (output.due && inputDrained && !peerChanged) return Wake::Transmit;
    inputDrained = false;
    for (;;) {
      if (std::exchange(peerChanged, false)) return Wake::PeerChanged;
      if (acceptPausedUntil && Clock::now() >= *acceptPausedUntil) {
        acceptPausedUntil.reset();
        WatchListener(true);
      }
      SocketWatch watch{connection, connection != kNoSocket,
                        connection != kNoSocket && !Suspended() && (!outgoing.empty() || output.roomUntil)};
      std::chrono::milliseconds limit{-1};
      if (output.due) {
        limit = std::chrono::milliseconds(0);
      } else {
        std::optional<Clock::time_point> until = acceptPausedUntil;
        if (output.roomUntil) until = until ? std::min(*until, *output.roomUntil) : *output.roomUntil;
        if (output.releaseAt) until = until ? std::min(*until, *output.releaseAt) : *output.releaseAt;
        if (until) {
          limit = std::chrono::ceil<std::chrono::milliseconds>(std::max(*until - Clock::now(), Clock::duration{}));
        }
      }
      waiter.Wait(&watch, 1, limit);
      if (waiter.Ready(stopSignal.Handle())) return Wake::Stop;
      // Where newcomers are refused, the served client's bytes are read first: they may end in
      // its close, and then the newcomer is served, not refused for a client already gone. A
      // newcomer that replaces is taken at once, so that a client that never stops sending is
      // replaced all the same.
      const bool servedClientFirst = serving.refuseWhileServing && watch.readable;
      if (listener != kNoSocket && waiter.Ready(listener) && !servedClientFirst) {
        AcceptWaiting();
        if (std::exchange(peerChanged, false)) return Wake::PeerChanged;
      }
      if (watch.readable) return Wake::Received;
      if (watch.writable && !outgoing.empty()) Flush();
      if (output.due || waiter.Ready(transmitSignal.Handle())) return Wake::Transmit;
      if (output.roomUntil && (watch.writable || connection == kNoSocket || Clock::now() >= *output.roomUntil)) {
        return Wake::Transmit;
      }
      if (output.releaseAt && Clock::now() >= *output.releaseAt) return Wake::Transmit;
    }
  }

  ReadResult Read(std::uint8_t* buffer, std::uint32_t size) override {
    if (!network) return devices->Read(buffer, size);
    if (connection == kNoSocket) return {ReadStatus::Nothing, 0, {}};
    const Transfer received = ReceiveSome(connection, buffer, size);
    inputDrained = received.status == Transfer::Moved && received.count < size;
    if (received.status == Transfer::WouldBlock) return {ReadStatus::Nothing, 0, {}};
    if (received.status != Transfer::Moved) return Lost(received.problem);
    std::size_t count = received.count;
    if (telnet) {
      answers.clear();
      count = telnet->Receive(buffer, count, answers);
      Queue(answers);
      Flush();
    }
    if (count == 0) return {ReadStatus::Nothing, 0, {}};
    return {ReadStatus::Data, static_cast<std::uint32_t>(count), {}};
  }

  bool WaitForData(std::chrono::milliseconds limit) override {
    if (!network) return devices->WaitForData(limit);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      SocketWatch watches[] = {
          {listener, listener != kNoSocket && !AcceptPaused(), false},
          {connection, connection != kNoSocket, connection != kNoSocket && !Suspended() && !outgoing.empty()},
      };
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration{}));
      WaitForSockets(watches, std::size(watches), left);
      if (watches[0].readable) AcceptWaiting();
      if (watches[1].readable) return true;
      if (watches[1].writable) Flush();
      if (Clock::now() >= deadline) return false;
    }
  }

  PortResult Write(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override {
    if (!network) return devices->Write(data, count, written);
    written = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::uint64_t{timeouts.writeTotalPerByte} * count +
                                                                   timeouts.writeTotalConstant);
    for (;;) {
      std::uint32_t part = 0;
      const PortResult step = WriteSome(data + written, count - written, part);
      written += part;
      if (!step.Ok()) return step;
      // Bytes held for a client that suspended our output leave when it resumes.
      if (written == count && (outgoing.empty() || Suspended())) return {};
      if (connection == kNoSocket || Clock::now() >= deadline) {
        return {PortResult::TimedOut, 0, "the connection took no more bytes in time"};
      }
      SocketWatch watch{connection, false, true};
      WaitForSockets(&watch, 1,
                     std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration{})));
    }
  }

  PortResult WriteSome(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override {
    if (!network) return devices->WriteSome(data, count, written);
    written = 0;
    if (connection == kNoSocket) return {};
    if (const PortResult flushed = SendWaiting(); !flushed.Ok()) return flushed;
    if (connection == kNoSocket || (!outgoing.empty() && !Suspended())) return {};
    Transfer sent{};
    if (telnet) {
      escaped.clear();
      TelnetLine::Escape(data, count, escaped);
      if (Suspended()) {
        // Held until the peer resumes, as far as the bound allows; the rest waits as for a peer
        // that does not read, without the reader looking for room that it may not use.
        if (outgoing.size() + escaped.size() > kOutgoingLimit) return {};
        outgoing.insert(outgoing.end(), escaped.begin(), escaped.end());
        written = count;
        return {};
      }
      sent = SendSome(connection, escaped.data(), escaped.size());
      if (sent.status == Transfer::Moved || sent.status == Transfer::WouldBlock) {
        // The rest of an escaped block waits here, whole: cutting it would put half a sequence on
        // the line.
        const std::size_t taken = sent.status == Transfer::Moved ? sent.count : 0;
        outgoing.insert(outgoing.end(), escaped.begin() + static_cast<std::ptrdiff_t>(taken), escaped.end());
        written = count;
        return {};
      }
    } else {
      sent = SendSome(connection, data, count);
      if (sent.status == Transfer::Moved) written = static_cast<std::uint32_t>(sent.count);
      if (sent.status == Transfer::Moved || sent.status == Transfer::WouldBlock) return {};
    }
    return Broken(sent.problem);
  }

  bool ModemStatus(std::uint32_t& bits) override { return network ? false : devices->ModemStatus(bits); }

  void ReportNoticesTo(LineNotices* sink) override {
    notices = sink;
    devices->ReportNoticesTo(sink);
  }

  bool PeerTakesItsOutput() const override { return network || devices->PeerTakesItsOutput(); }

  bool StaysOpenWhenDropped() const override { return !network && devices->StaysOpenWhenDropped(); }

  // Devices have no peer of their own: empty while no network line is open.
  std::string Peer() const override {
    std::scoped_lock guard(peerLock);
    return peer;
  }

  std::optional<LineSettings> PeerLineSettings() const override {
    if (!network) return devices->PeerLineSettings();
    if (line.role != NetworkLine::Role::Serve || !telnet) return std::nullopt;
    return telnet->PeerSettings();
  }

 private:
  // Only the reader and the owner in Open change the peer; anyone may read it (see Peer).
  void SetPeer(std::string address) {
    std::scoped_lock guard(peerLock);
    peer = std::move(address);
  }

  void Notice(bool fault, const std::string& text) {
    if (notices != nullptr) notices->LineNotice(fault, text);
  }

  void AcceptWaiting() {
    for (;;) {
      bool failed = false;
      SocketHandle accepted = AcceptOne(listener, failed);
      if (failed) {
        // Out of descriptors under a flood: the waiting connection stays readable, and watching
        // it at once again would spin.
        acceptPausedUntil = Clock::now() + kAcceptPause;
        WatchListener(false);
        return;
      }
      if (accepted == kNoSocket) return;
      TuneConnection(accepted);
      const std::string address = PeerAddress(accepted);
      if (connection != kNoSocket && serving.refuseWhileServing) {
        Notice(true, "Соединение " + address + " отклонено: линию занимает " + peer);
        CloseSocket(accepted);
        continue;
      }
      if (connection != kNoSocket) {
        Notice(true, "Соединение " + peer + " заменено соединением " + address);
        DropConnection();
      } else {
        Notice(false, "Соединение " + address + " открыто на " + LocalAddress(accepted));
      }
      connection = accepted;
      SetPeer(address);
      peerChanged = true;
      if (line.wire == NetworkLine::Wire::Telnet) {
        telnet.emplace(TelnetLine::Side::AccessServer);
        Queue(telnet->Opening(LineSettings{115'200, 0, 8, 0}));
        Flush();
      }
    }
  }

  // The peer asked this end to stop sending (RFC 2217 flow control) and has not resumed.
  bool Suspended() const { return telnet && telnet->OutputSuspended(); }

  bool AcceptPaused() const { return acceptPausedUntil && Clock::now() < *acceptPausedUntil; }

  void WatchListener(bool watch) {
    if (watch == listenerWatched || listener == kNoSocket) return;
    if (watch) {
      waiter.Keep(listener);
    } else {
      waiter.Drop(listener);
    }
    listenerWatched = watch;
  }

  void DropConnection() {
    CloseSocket(connection);
    inputDrained = false;
    outgoing.clear();
    telnet.reset();
    SetPeer({});
  }

  // A served line's client that went is logged and the line waits for the next; a device server
  // that went is a lost line, as an adapter pulled out.
  ReadResult Lost(const PortResult& problem) {
    const std::string reason = problem.text.empty() ? "соединение закрыто" : problem.text;
    if (line.role == NetworkLine::Role::Serve) {
      // A client that closes its end is done; one whose connection broke (a reset, keepalive
      // unanswered) is a fault of the line.
      if (problem.text.empty()) {
        Notice(false, "Соединение " + peer + " закрыто клиентом");
      } else {
        Notice(true, "Соединение " + peer + " потеряно: " + reason);
      }
      DropConnection();
      peerChanged = true;
      return {ReadStatus::Nothing, 0, {}};
    }
    const std::string text = peer + ": " + reason;
    DropConnection();
    return {ReadStatus::HungUp, 0, {PortResult::Failed, problem.code, text}};
  }

  PortResult Broken(const PortResult& problem) {
    if (line.role == NetworkLine::Role::Serve) {
      Lost(problem);
      return {};
    }
    return {PortResult::Failed, problem.code, peer + ": " + problem.text};
  }

  void Queue(const std::vector<std::uint8_t>& bytes) {
    if (connection == kNoSocket || outgoing.size() + bytes.size() > kOutgoingLimit) return;
    outgoing.insert(outgoing.end(), bytes.begin(), bytes.end());
  }

  // A failure is left for the next read to find.
  void Flush() { SendWaiting(); }

  // Sends what waits. A served line whose client went lets it go here; a device server's
  // connection that broke is a failure.
  PortResult SendWaiting() {
    while (!outgoing.empty() && connection != kNoSocket && !Suspended()) {
      const Transfer sent = SendSome(connection, outgoing.data(), outgoing.size());
      if (sent.status == Transfer::WouldBlock) return {};
      if (sent.status != Transfer::Moved) return Broken(sent.problem);
      outgoing.erase(outgoing.begin(), outgoing.begin() + static_cast<std::ptrdiff_t>(sent.count));
    }
    return {};
  }

  std::unique_ptr<PortBackend> devices;
  NetworkServing serving;
  bool network = false;  // the open line is a network line
  NetworkLine line;
  SocketHandle bound = kNoSocket;
  std::string boundName;
  SocketHandle listener = kNoSocket;
  SocketHandle connection = kNoSocket;
  mutable std::mutex peerLock;  // guards peer against readers on other threads
  std::string peer;             // the connection's far end, as logged
  bool peerChanged = false;
  bool inputDrained = false;  // the last read took less than it could: the socket held no more
  std::optional<Clock::time_point> acceptPausedUntil;
  std::optional<TelnetLine> telnet;
  std::vector<std::uint8_t> outgoing;
  std::vector<std::uint8_t> escaped;
  std::vector<std::uint8_t> answers;
  CommTimeouts timeouts{};
  WakeSignal stopSignal;
  WakeSignal transmitSignal;
  // The reader's wait: the signals always, the listener while it is watched.
  SocketWaiter waiter;
  bool listenerWatched = false;
  LineNotices* notices = nullptr;
};

}  // namespace

std::unique_ptr<PortBackend> MakeLineBackend(std::unique_ptr<PortBackend> devices, NetworkServing serving) {
  return std::make_unique<NetworkPortBackend>(std::move(devices), serving);
}

std::optional<BoundLine> BindServedLine(const NetworkLine& wanted, std::unique_ptr<PortBackend> devices,
                                        NetworkServing serving, PortResult& failure) {
  SocketHandle listener = kNoSocket;
  failure = ListenOn(wanted.host, wanted.port, listener);
  if (!failure.Ok()) return std::nullopt;
  BoundLine bound{wanted, nullptr};
  const std::string local = LocalAddress(listener);
  if (const std::size_t colon = local.rfind(':'); colon != std::string::npos) bound.line.port = local.substr(colon + 1);
  auto backend = std::make_unique<NetworkPortBackend>(std::move(devices), serving);
  backend->KeepBound(listener, bound.line.Name());
  bound.backend = std::move(backend);
  return bound;
}

}  // namespace kpx::serial
