#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial/port_backend.h"
#include "serial/traffic_recorder.h"

namespace kpx::serial {

// One failure of a port as its owner gets it: what the port was doing, the system's result behind
// it (empty for the port's own rules), and the whole report as the operator reads it.
struct PortError {
  enum class Kind { CannotOpen, SetupFailed, LineLost, WriteFailed, WriteWhileClosed };
  Kind kind;
  PortResult cause;
  std::string text;

  PortProblem Problem() const { return ProblemOf(cause); }
};

// A serial port for exclusive, asynchronous use: it opens one named port, applies the line
// settings, and runs a reader thread that delivers received bytes, writes the queued transmit
// blocks and watches the modem lines. Everything it has to tell goes through the virtual
// callbacks, which are empty here.
//
// Threading:
// - The owner's thread runs construction, the settings, CalcTimeouts, OpenPort, StopReader,
//   CloseDevice and destruction, and gets OnPortOpened, OnPortClosed and the OnPortError
//   reports of OpenPort.
// - The reader thread gets OnReceive (no port lock held), OnCommEvent, OnPeerChanged and the
//   OnPortError reports of its own failures. StopReader and CloseDevice may be called from inside
//   those callbacks: on the reader thread StopReader asks the thread to end and does not wait; the
//   thread ends once the callback returns.
// - SendBlock may be called on any thread, also from inside OnReceive; DropLine and PeerAddress on
//   any thread but the reader.
// - portLock guards the transmit buffer, the configuration and each write. A write never waits
//   for room while it holds the lock: the reader thread waits for room with everything else.
//   IsOpen and StopReader need no lock.
class CSerialPort : private LineNotices {
 public:
  static constexpr std::uint32_t kTransmitCapacity = 32'767;

  // Uses the platform's backend for ports opened by name unless another is given.
  explicit CSerialPort(std::unique_ptr<PortBackend> backend = MakePortBackend());
  virtual ~CSerialPort();
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // Recomputes charTimeMs and timeouts from the line settings.
  void CalcTimeouts();
  // True when the port is open and the reader thread runs. Every call first stops the reader
  // and closes the port, so that an open port is opened again with the current settings.
  bool OpenPort();
  // Queues one block for the reader thread to write and returns at once. Blocks queued before
  // the reader writes are sent together, in order. A block held back by `hold` leaves that much
  // later, and every block queued after it waits behind it, as behind a busy device. A block
  // that does not fit behind the queued ones is dropped whole (see OnBlocksDropped).
  void SendBlock(const std::uint8_t* data, std::uint32_t count, std::chrono::milliseconds hold = {});
  void StopReader();
  bool CloseDevice();
  // Whether the device is open; safe on any thread, and never waits for a write in progress.
  bool IsOpen() const { return deviceOpen.load(std::memory_order_acquire); }
  // Every chunk received and sent from the next OpenPort on also goes to `recorder` (null: none),
  // which must outlive the reader.
  void RecordTraffic(TrafficRecorder* recorder) { trafficRecorder = recorder; }
  // Takes the open line away for `span`, as if its adapter were pulled out (see
  // PortBackend::StaysOpenWhenDropped): what was queued and what the peer sends meanwhile is lost,
  // nothing is answered, and the reader brings the line back when the time is up. Returns once
  // the line is away. A drop while one lasts makes it last until the later end. False when the
  // port is not open. The port counts as open throughout; a stop ends the drop at once.
  bool DropLine(std::chrono::milliseconds span);
  // The address of the network peer, where there is one (PortBackend::Peer).
  std::string PeerAddress() const { return backend->Peer(); }

  std::string portName = "COM1";
  std::uint32_t baudRate = 9'600;
  std::uint8_t parity = 0;
  std::uint8_t byteSize = 8;
  std::uint8_t stopBits = 0;
  std::uint32_t bufferSize = 4'096;
  std::uint32_t eventMask = kServedEventMask;
  CommTimeouts timeouts;
  float charTimeMs = 0;
  // The reader thread asks for real-time scheduling rather than the highest normal priority.
  bool realTimeReader = false;
  // Where the line passes bytes on at once (a pseudo-terminal), blocks leave no faster than the
  // line settings carry them; a real line paces itself. Read at every open.
  bool paceOutput = false;

 protected:
  virtual void OnPortOpened() {}
  virtual void OnPortClosed() {}
  virtual void OnCommEvent(std::uint32_t /*code*/) {}
  virtual void OnPortError(const PortError& /*error*/) {}
  virtual void OnSend(const std::uint8_t* /*data*/, std::uint32_t /*count*/) {}
  virtual void OnReceive(const std::uint8_t* /*data*/, std::uint32_t /*count*/) {}
  // On the reader thread: a program opened or closed the other end of the line (see
  // PortBackend::Wake::PeerChanged).
  virtual void OnPeerChanged() {}
  // Blocks that SendBlock dropped whole because the transmit queue was full, counted from the
  // first until the queue emptied again or the reader stopped: once per overflow, on the reader
  // thread or the one that stopped it, with no lock of the port held.
  virtual void OnBlocksDropped(std::uint32_t /*blocks*/) {}
  // What the line reports besides bytes and failures (a network line's connections), on the reader
  // thread or the owner's.
  void LineNotice(bool /*fault*/, const std::string& /*text*/) override {}
  // On the reader thread, just before the report that the line is lost: where the system sounds
  // no tone of its own for it (Windows does), an owner with a desktop may.
  virtual void OnLineLost() {}
  // On the reader thread with the port's lock held: `count` bytes went on the line. Must only
  // take note.
  virtual void OnWritten(std::uint32_t /*count*/) {}
  // On the reader thread: a line that DropLine takes away is about to go (its peer still there),
  // and it is back. A line that cannot be opened again is reported as a CannotOpen error instead.
  virtual void OnLineDropped() {}
  virtual void OnLineBack() {}

  // Whether the reader has been asked to end; true from then until the next open.
  bool StopRequested() const { return stopRequested.load(std::memory_order_acquire); }

  // The remembered states of the CTS, DSR, ring and carrier lines, 0 or 1.
  std::uint32_t ctsState = 0;
  std::uint32_t dsrState = 0;
  std::uint32_t rlsdState = 0;
  std::uint32_t ringState = 0;

 private:
  // False with the system's result when the device cannot be opened.
  bool SetupPort(PortResult& openFailure);
  // Opens the device and applies the line settings, under the port's lock; false with the
  // system's result when it cannot be opened. A failed setting is reported, and the device stays.
  bool OpenConfigured(PortResult& openFailure);
  // The reader's part of DropLine: the line away, then back, or the reader stopped meanwhile.
  void SitOutDrop(std::vector<std::uint8_t>& readBuffer);
  void ReportLineLost(const ReadResult& result);
  void ReaderThread();
  void DeliverReceived(std::uint32_t count, const std::uint8_t* data);
  bool WritePending();
  void ReportLineEvent();
  // Drops every block queued and not yet written, held and paced ones with their schedule.
  void DropQueuedOutput();
  PortBackend::OutputWait Output();

  using Clock = std::chrono::steady_clock;
  // A block held back or paced: it leaves no sooner than `start`, and when paced, one byte a
  // character time from there, so that its last byte is through when the line would have carried
  // it. Once one block is scheduled, every block behind it is too, until all have left: none
  // overtakes another.
  struct Scheduled {
    std::uint32_t count;
    std::uint32_t sent;
    Clock::time_point start;
  };
  void Schedule(std::uint32_t count, std::chrono::milliseconds hold);
  // When the block's last byte is through the line.
  Clock::time_point WireEnd(const Scheduled& block) const;
  // The scheduled bytes that may be written by `now`, not yet written.
  std::uint32_t Released(Clock::time_point now) const;
  // When more of the scheduled bytes are due, paced ones a few at a time.
  Clock::time_point NextRelease(Clock::time_point now) const;
  void Sent(std::uint32_t count);
  std::unique_ptr<PortBackend> backend;
  mutable std::recursive_mutex portLock;
  std::atomic<bool> deviceOpen{false};
  std::vector<std::uint8_t> txBuffer;
  std::uint32_t txLength = 0;
  bool txEventRaised = false;  // the transmit signal is up
  // A write that the device took in part: the rest waits for room until the write's time is up,
  // while the reader goes on reading. A new write starts once the buffer is empty.
  bool outputWaiting = false;
  std::chrono::steady_clock::time_point outputDeadline{};
  // Covers every byte of txBuffer while it is not empty; guarded by portLock.
  std::deque<Scheduled> schedule;
  bool pacing = false;  // paceOutput on a line that passes bytes at once, for this open
  Clock::duration byteTime{};
  std::thread readerThread;
  std::atomic<std::thread::id> readerId{};
  std::atomic<bool> stopRequested{false};
  TrafficRecorder* trafficRecorder = nullptr;
  std::uint32_t droppedBlocks = 0;  // since the queue last emptied; guarded by portLock
  // A drop asked for by DropLine and not yet taken up by the reader, then under way.
  enum class DropState { None, Asked, Away };
  std::mutex dropLock;  // guards dropState and dropUntil
  std::condition_variable dropChanged;
  DropState dropState = DropState::None;
  Clock::time_point dropUntil{};
  std::atomic<bool> dropAsked{false};  // dropState is not None: the reader's look at every pass
};

}  // namespace kpx::serial
