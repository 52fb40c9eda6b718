#pragma once

#include <windows.h>

#include <vector>

#include "serial/port_backend.h"

namespace kpx::serial {

// Overlapped Win32 communications. The reader keeps one read and one line-event wait
// outstanding and sleeps in one wait on the stop signal, the read, the transmit signal and the
// line event, in that order. A read completes by the driver's read time-outs, about one
// character time after a burst ends.
class Win32PortBackend : public PortBackend {
 public:
  Win32PortBackend();
  ~Win32PortBackend() override;
  Win32PortBackend(const Win32PortBackend&) = delete;
  Win32PortBackend& operator=(const Win32PortBackend&) = delete;

  void RequestStop() override;
  void ClearStop() override;
  void RequestTransmit() override;
  void ClearTransmit() override;

  PortResult Open(const std::string& name) override;
  bool IsOpen() const override { return port != INVALID_HANDLE_VALUE; }
  PortResult SetTimeouts(const CommTimeouts& value) override;
  PortResult SetEventMask(std::uint32_t mask) override;
  PortResult SetQueueSizes(std::uint32_t size) override;
  PortResult ReadLineSettings() override;
  PortResult WriteLineSettings(const LineSettings& settings) override;
  void ClearErrors() override;
  void PurgeInput() override;
  void Close() override;
  // Every COM port is a driver's, which sends at the line's pace (or, for a virtual pair, as fast
  // as its driver chooses to).
  bool VirtualLine() const override { return false; }

  Wake WaitForWork(const OutputWait& output) override;
  ReadResult Read(std::uint8_t* buffer, std::uint32_t size) override;
  bool WaitForData(std::chrono::milliseconds limit) override;
  PortResult Write(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override;
  PortResult WriteSome(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override;
  bool ModemStatus(std::uint32_t& bits) override;

 private:
  // Each keeps its request outstanding if it is not already; false when it could not be made.
  bool ArmRead();
  void ArmLineWait();
  bool ReadCompleted() const;
  // Ends the outstanding read, if any, and discards what it got.
  void DropRead();
  // Takes the outstanding read's result into the held bytes; false when the line is lost.
  bool CollectRead();
  ReadResult LoseLine(DWORD error);

  HANDLE port = INVALID_HANDLE_VALUE;
  HANDLE stopEvent;
  HANDLE transmitEvent;
  OVERLAPPED readRequest{};
  OVERLAPPED waitRequest{};
  OVERLAPPED writeRequest{};
  bool readPending = false;
  bool waitPending = false;
  DWORD lineEvents = 0;  // where the outstanding line-event wait puts what it saw
  // Bytes of the last completed read that the caller's buffer could not take yet.
  std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(4'096);
  DWORD heldStart = 0;
  DWORD heldEnd = 0;
  DCB line{};
  CommTimeouts timeouts{};
  DWORD eventMask = 0;
  bool deviceWatched = false;
  DWORD lostError = 0;  // a failure met while arming, for Read to report
};

}  // namespace kpx::serial
