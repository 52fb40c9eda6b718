#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "memory/image_commands.h"
#include "memory/memory_store.h"
#include "protocol/fault_plan.h"
#include "protocol/frame.h"
#include "protocol/log_sink.h"
#include "protocol/receive_buffer.h"
#include "serial/serial_port.h"

#if defined(__GNUC__)
#define KPX_PRINTF_FORMAT(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#else
#define KPX_PRINTF_FORMAT(format_index, first_arg)
#endif

namespace kpx {

// Closes every report that the image files cannot be used.
inline constexpr const char* KPX_IMAGES_REQUIRED_TEXT =
    "Эмулятор KPX не может работать без всех трёх файлов образов памяти.";

// The three image files could not all be opened and mapped; the emulator cannot run without
// them. what() names the file and the system's reason.
class MemoryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The KPX protocol engine on its serial port: cuts request frames out of the received byte
// stream, executes them on the emulated memory, sends the replies and logs every exchange. The
// same engine serves the window and the headless program.
//
// Threading:
// - OnReceive runs on the serial reader thread and holds the receive lock for the whole call,
//   frame execution included.
// - LoadFirmwareFile, LoadJournalFile, EraseMemory and WithMemory may run on any other thread:
//   they take the receive lock around every change of the memory, so each is one step between
//   two frames.
// - OpenNamedPort, ClosePort, CheckImages and the destructor run on the owner's thread and hold
//   the port control lock. OnPortError closes the port from whichever thread reports; on the reader
//   thread it keeps trying that lock until it gets it or is asked to stop, because an owner
//   holding it may be waiting for this very reader to end: the owner then does the close.
// - Lock order: receive lock, then the port's locks. The log sink is called with the receive
//   lock held and never waits.
class CKpxEngine : public serial::CSerialPort {
 public:
  // Opens (creating and formatting where needed) the three image files in `imageFolder`.
  // Throws MemoryUnavailable when any of them cannot be used. The port stays closed until
  // OpenNamedPort.
  CKpxEngine(const std::filesystem::path& imageFolder, LogSink& logSink,
             std::unique_ptr<serial::PortBackend> portBackend = serial::MakePortBackend());
  ~CKpxEngine() override;

  // Receive callback of the serial port, with each chunk of received bytes. A chunk of any size
  // is taken: one larger than the free room is taken in pieces, frames being cut between them.
  // The bytes of one frame come back to back: an unfinished frame that the line has left alone for
  // far longer than a whole frame takes is dropped before the next bytes are taken.
  void OnReceive(const std::uint8_t* data, std::uint32_t count) override;
  // A program opened or closed the other end of a virtual line: a frame left unfinished is
  // dropped, so that it cannot swallow the first requests of the next program.
  void OnPeerChanged() override;

  // Opens the named port with the fixed line settings (115,200 baud, 8N1, DTR and RTS raised).
  // A failure is logged, not returned.
  void OpenNamedPort(const std::string& name);
  void ClosePort();
  // Ends the reader and closes the port whatever portOpen says; for an owner about to go.
  void StopServing();
  // Port control is on (the flag `portOpen` of the port control rules): set after every open
  // attempt, whatever came of it, and cleared by every close, the close after a lost line
  // included. The window's port light shows it; whether the device is open, IsOpen tells.
  bool PortControlOn() const { return portOpen.load(); }

  // Whether the image files still back the memory (another program may rename, remove or cut
  // one short). The first time one does not, the fault is logged once and the service stops: no
  // frame is executed or answered from then on, the port is closed and is not opened again.
  // Owners call it at least once a second; the engine looks itself before it seals a journal and
  // before every reply once an access has met a file cut short.
  bool CheckImages();
  // What stopped the service, or empty while the images are intact.
  std::string LostImage() const;

  ImageOutcome LoadFirmwareFile(const std::filesystem::path& chosen);
  ImageOutcome LoadJournalFile(const std::filesystem::path& chosen);
  void EraseMemory();

  // Puts `lineFaults` on the line, and with `pace` lets replies leave no faster than the line
  // carries them where the line itself would pass them at once; before the port is opened. Without
  // it the line is served as it is.
  void SimulateLine(const FaultOptions& lineFaults, bool pace);
  bool FaultsOn() const { return faults != nullptr; }
  // Logs what SimulateLine put on the line, when anything: the run's first log line, so that a
  // failing run can be repeated from it.
  void LogSimulation();

  // Runs `action` on the memory store between two frames.
  template <typename Action>
  decltype(auto) WithMemory(Action&& action) {
    std::scoped_lock guard(receiveBuffer.Lock());
    return std::forward<Action>(action)(memory);
  }

 protected:
  // Executes one complete, checksum-valid frame in place in the receive buffer.
  virtual void ProcessFrame(const std::uint8_t* frame);

  // Builds one frame and hands it to SendBlock; `data` may be null when `length` is 0.
  void SendFrame(std::uint8_t length, std::uint8_t status, const std::uint8_t* data);

  // Formats a line printf-style and hands it to the log sink without waiting.
  void PostLog(LogLevel level, const char* format, ...) KPX_PRINTF_FORMAT(3, 4);

  // Closes the port and logs the report, cut to 511 characters, as a fault.
  void OnPortError(const char* format, ...) override KPX_PRINTF_FORMAT(2, 3);
  // Replies that never reached the line: a fault of the line, said once per overflow.
  void OnBlocksDropped(std::uint32_t blocks) override;
  // Bytes left from an earlier line are dropped: resynchronising on them could swallow the first
  // frame of the new line together with a stale frame start.
  void OnPortOpened() override;
  // Each chunk has been consumed by OnReceive already: keeping it would only fill the port's
  // buffer until it refuses more, after some 16 MB of traffic.
  void OnDataBuffered() override { rxBuffer.Clear(); }

 private:
  void ScanFrames();
  // The request's command line, or for an unknown code its fault line; false for an unknown code.
  bool PostCommand(const std::uint8_t* frame);
  // Everything after the command line: the effect on the memory, the reply and the outcome line.
  void Execute(const std::uint8_t* frame);
  // ProcessFrame with the faults that hit the request, and one fault line that says what they did.
  void ProcessWithFaults(const std::uint8_t* frame);
  // Drops the bytes waiting for the rest of their frame and logs them, once, as a fault.
  void DropUnfinishedFrame(const char* why);
  void ReplyOutcome(bool succeeded);
  void ReadAndReply(std::uint8_t requested, bool repeat);
  void WriteAndReply(std::uint8_t length, const std::uint8_t* payload, bool repeat);
  void CloseSteps();
  // Marks the images lost and logs `fault`, once; on any thread.
  void LoseImages(const std::string& fault);

  LogSink& logSink;
  std::recursive_mutex portControl;
  std::atomic<bool> portOpen{false};
  mutable std::mutex lostLock;  // guards lostImage; set once, before imagesLost
  std::string lostImage;
  std::atomic<bool> imagesLost{false};
  ReceiveBuffer receiveBuffer;
  std::chrono::steady_clock::time_point lastReceived{};  // guarded by the receive lock
  std::unique_ptr<FaultPlan> faults;                     // set before the port opens, used under the receive lock
  std::string simulation;
  MemoryStore memory;
};

}  // namespace kpx
