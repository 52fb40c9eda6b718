#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "memory/image_commands.h"
#include "memory/memory_store.h"
#include "protocol/frame.h"
#include "protocol/log_sink.h"
#include "protocol/receive_buffer.h"

#if defined(__GNUC__)
#define KPX_PRINTF_FORMAT(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#else
#define KPX_PRINTF_FORMAT(format_index, first_arg)
#endif

namespace kpx {

// The three image files could not all be opened and mapped; the emulator cannot run without
// them. what() names the file and the system's reason.
class MemoryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The KPX protocol engine: cuts request frames out of the received byte stream, executes them on
// the emulated memory, sends the replies and logs every exchange. The same engine serves the
// window and the headless program; it needs neither a window nor a port.
//
// Threading: OnReceive runs on the serial reader thread and holds the receive lock for the whole
// call, frame execution included. LoadFirmwareFile, LoadJournalFile, EraseMemory and WithMemory
// may run on any other thread: they take the receive lock around every change of the memory, so
// each is one step between two frames. SendBlock and the log sink are called with the receive
// lock held and must not take it on another thread while waiting for this one.
class CKpxEngine {
 public:
  // Opens (creating and formatting where needed) the three image files in `imageFolder`.
  // Throws MemoryUnavailable when any of them cannot be used.
  CKpxEngine(const std::filesystem::path& imageFolder, LogSink& logSink);
  CKpxEngine(const CKpxEngine&) = delete;
  CKpxEngine& operator=(const CKpxEngine&) = delete;
  virtual ~CKpxEngine() = default;

  // Receive callback of the serial port, with each chunk of received bytes. A chunk of any size
  // is taken: one larger than the free room is taken in pieces, frames being cut between them.
  virtual void OnReceive(const std::uint8_t* data, std::uint32_t count);

  ImageOutcome LoadFirmwareFile(const std::filesystem::path& chosen);
  ImageOutcome LoadJournalFile(const std::filesystem::path& chosen);
  void EraseMemory();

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

  // Queues one block for the line and returns at once.
  virtual void SendBlock(const std::uint8_t* data, std::uint32_t count) = 0;

  // Formats a line printf-style and hands it to the log sink without waiting.
  void PostLog(LogLevel level, const char* format, ...) KPX_PRINTF_FORMAT(3, 4);

 private:
  void ScanFrames();
  void ReplyOutcome(bool succeeded);
  void ReadAndReply(std::uint8_t requested, bool repeat);
  void WriteAndReply(std::uint8_t length, const std::uint8_t* payload, bool repeat);

  LogSink& logSink;
  ReceiveBuffer receiveBuffer;
  MemoryStore memory;
};

}  // namespace kpx
