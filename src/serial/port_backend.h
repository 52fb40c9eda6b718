#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The operating system's side of a serial port: one backend file per platform, behind the small
// set of operations that CSerialPort's logic needs.
namespace kpx::serial {

struct LineSettings {
  std::uint32_t baudRate = 9'600;
  std::uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint8_t byteSize = 8;  // data bits
  std::uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

// Milliseconds, as the line's read and write completion rules count them.
struct CommTimeouts {
  std::uint32_t readInterval = 0;
  std::uint32_t readTotalPerByte = 0;
  std::uint32_t readTotalConstant = 0;
  std::uint32_t writeTotalPerByte = 0;
  std::uint32_t writeTotalConstant = 0;
};

// Line events, as the event mask and the line-event reports name them (the values of Win32's
// EV_ flags, which the Win32 backend checks).
inline constexpr std::uint32_t kEventReceived = 0x01;
inline constexpr std::uint32_t kEventFlagCharacter = 0x02;
inline constexpr std::uint32_t kEventOutputEmpty = 0x04;
inline constexpr std::uint32_t kEventCts = 0x08;
inline constexpr std::uint32_t kEventDsr = 0x10;
inline constexpr std::uint32_t kEventCarrier = 0x20;
inline constexpr std::uint32_t kEventBreak = 0x40;
inline constexpr std::uint32_t kEventLineError = 0x80;
inline constexpr std::uint32_t kEventRing = 0x100;
inline constexpr std::uint32_t kModemLineEvents = kEventCts | kEventDsr | kEventCarrier | kEventRing;
// What a served port watches: received characters, the modem lines and a break.
inline constexpr std::uint32_t kServedEventMask = kEventReceived | kModemLineEvents | kEventBreak;
static_assert(kServedEventMask == 377);

// Modem status bits, as the line-event reports name them.
inline constexpr std::uint32_t kModemCts = 0x10;
inline constexpr std::uint32_t kModemDsr = 0x20;
inline constexpr std::uint32_t kModemRing = 0x40;
inline constexpr std::uint32_t kModemCarrier = 0x80;

// What a backend call came to, in a closed set, with the system's own code and text where it did
// not succeed. Each backend makes it from its system's error code with one function.
struct PortResult {
  enum Outcome { Done, TimedOut, Cancelled, Failed };
  Outcome outcome = Done;
  int code = 0;      // errno or GetLastError
  std::string text;  // the system's message for the code
  bool Ok() const { return outcome == Done; }
};

// What a failure means to the owner of a line, whichever system reported it.
enum class PortProblem { None, Missing, Busy, Denied, Gone, Other };
// Defined once per platform, from the system's own codes.
PortProblem ProblemOf(const PortResult& result);

enum class ReadStatus { Data, Nothing, HungUp, Failed };

struct ReadResult {
  ReadStatus status;
  std::uint32_t count;
  PortResult problem;  // why, for HungUp and Failed
};

// Where a line reports what happens on it besides its bytes and failures: a network line's
// connections opened, replaced, refused and lost. On the reader thread, or on the owner's in Open.
class LineNotices {
 public:
  virtual void LineNotice(bool fault, const std::string& text) = 0;

 protected:
  ~LineNotices() = default;
};

// Threading: the signals may be raised from any thread. Open, the configuration steps, Purge and
// Close run under the port's lock on the owner's thread, and on the reader's while it takes the
// line away and back (a dropped line); WaitForWork, Read, Write and ModemStatus run on the reader
// thread, and under the port's lock where they touch the device. Peer runs on any thread.
class PortBackend {
 public:
  // What woke the reader, in priority order: a stop request, a change of peer, received data, a
  // transmit request, line events. PeerChanged: where the other end of the line is a program's (a
  // pseudo-terminal), a program opened or closed it; it comes before the bytes that wait, which may
  // be the new program's first.
  enum class Wake { Stop, PeerChanged, Received, Transmit, LineEvent };

  virtual ~PortBackend() = default;

  virtual void RequestStop() = 0;
  virtual void ClearStop() = 0;
  virtual void RequestTransmit() = 0;
  virtual void ClearTransmit() = 0;

  // Exclusive, asynchronous use of an existing device; fails when it is absent or held.
  virtual PortResult Open(const std::string& name) = 0;
  virtual bool IsOpen() const = 0;
  virtual PortResult SetTimeouts(const CommTimeouts& timeouts) = 0;
  virtual PortResult SetEventMask(std::uint32_t mask) = 0;
  virtual PortResult SetQueueSizes(std::uint32_t size) = 0;
  virtual PortResult ReadLineSettings() = 0;
  // Applies the settings to the line read by ReadLineSettings, with DTR and RTS raised and every
  // translation and flow control off, so that any byte value passes unchanged.
  virtual PortResult WriteLineSettings(const LineSettings& settings) = 0;
  virtual void ClearErrors() = 0;
  // Discards what was received and not yet read. Bytes already handed over for sending stay.
  virtual void PurgeInput() = 0;
  virtual void Close() = 0;
  // Whether the open line is a program's (a pseudo-terminal), which passes bytes on at once
  // whatever its baud rate; a real line sends them at its own pace.
  virtual bool VirtualLine() const = 0;

  // What the reader's own output waits for before WaitForWork returns Transmit for it.
  struct OutputWait {
    // Blocks that the reader queued itself, which raise no signal, are due now.
    bool due = false;
    // A write took part of its bytes and waits for room in the device: room counts as Transmit,
    // and so does this time passing, so that the rest can be given up.
    std::optional<std::chrono::steady_clock::time_point> roomUntil;
    // Bytes held back (a delayed or paced reply) are due at this time.
    std::optional<std::chrono::steady_clock::time_point> releaseAt;
  };

  // Blocks until there is work; a lost line (hang-up) is no longer waited on once Read has
  // reported it, so that the reader never spins on it. With `output.due` it does not block: it
  // answers Received when bytes wait, else Transmit; the caller has looked for a stop request
  // just before.
  virtual Wake WaitForWork(const OutputWait& output) = 0;
  virtual ReadResult Read(std::uint8_t* buffer, std::uint32_t size) = 0;
  // For a port used without a reader thread: waits up to `limit` for bytes to read.
  virtual bool WaitForData(std::chrono::milliseconds limit) = 0;
  // Writes all of the bytes within the write time-outs; `written` tells how many went when they
  // did not all. For a port used without a reader thread.
  virtual PortResult Write(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) = 0;
  // For the reader thread: writes what the device takes, without waiting for room where the system
  // tells when there is room, so that reading goes on meanwhile; `written` may then fall short,
  // and so it may where the driver times the write (TimedOut, or Cancelled by a stop request).
  virtual PortResult WriteSome(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) = 0;
  // The modem status bits; false on a port without modem lines.
  virtual bool ModemStatus(std::uint32_t& bits) = 0;

  // Lines with news of their own tell `notices` (null: nobody); a serial port has none.
  virtual void ReportNoticesTo(LineNotices* /*notices*/) {}
  // Whether the output queued when the peer changes is thrown away: on a network line it was
  // meant for the client that went, and the next one must not take it for its own replies; a
  // pseudo-terminal's next program gets it as the line would carry it.
  virtual bool PeerTakesItsOutput() const { return false; }
  // The settings that the peer asked the line for, where it can ask (a client over RFC 2217):
  // paced output follows them. Nothing where the line's own settings hold.
  virtual std::optional<LineSettings> PeerLineSettings() const { return std::nullopt; }
  // Whether the line stays open while it is dropped, as if its adapter were pulled out: a
  // pseudo-terminal does, since one opened anew would be a new device to the program on its other
  // end, and what arrives meanwhile is read and thrown away. Any other line is closed and opened
  // again.
  virtual bool StaysOpenWhenDropped() const { return false; }
  // The address of the program at the other end, where the line is a network connection and one
  // is made; empty otherwise.
  virtual std::string Peer() const { return {}; }
};

// The backend of this platform for devices opened by name.
std::unique_ptr<PortBackend> MakePortBackend();

// The platform's message for an error code. Trailing line breaks are removed; a code without a
// text gives an empty string.
std::string SystemErrorText(int code);

// Raises the calling thread's priority as far as the system grants; refusals are ignored. The
// highest normal priority by default; real-time scheduling only when asked, because on an
// otherwise idle machine it makes wake-ups slower (measured: median round trip up to 1.5 times
// that of a bare device instead of 1.1) and pays off only against competing load.
void RaiseThreadPriority(bool realTime);

// The window's thread runs below the reader, so that the controller is answered first.
enum class WindowThreadPriority { BelowNormal, Lowest };
void SetWindowThreadPriority(WindowThreadPriority priority);

}  // namespace kpx::serial
