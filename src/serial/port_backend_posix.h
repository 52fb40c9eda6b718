#pragma once

#include <termios.h>

#include "serial/port_backend.h"

namespace kpx::serial {

// termios, poll and eventfds. The device is opened non-blocking; the reader sleeps in one poll
// on the stop and transmit eventfds and the device, and wakes for modem lines on a short
// time-out only where the port has them (TIOCMIWAIT cannot be polled).
class PosixPortBackend : public PortBackend {
 public:
  PosixPortBackend();
  ~PosixPortBackend() override;
  PosixPortBackend(const PosixPortBackend&) = delete;
  PosixPortBackend& operator=(const PosixPortBackend&) = delete;

  void RequestStop() override;
  void ClearStop() override;
  void RequestTransmit() override;
  void ClearTransmit() override;

  PortResult Open(const std::string& name) override;
  bool IsOpen() const override { return fd >= 0; }
  PortResult SetTimeouts(const CommTimeouts& value) override;
  PortResult SetEventMask(std::uint32_t mask) override;
  PortResult SetQueueSizes(std::uint32_t size) override;
  PortResult ReadLineSettings() override;
  PortResult WriteLineSettings(const LineSettings& settings) override;
  void ClearErrors() override;
  void PurgeInput() override;
  void Close() override;

  Wake WaitForWork(bool transmitDue, std::optional<std::chrono::steady_clock::time_point> outputWaitsUntil) override;
  ReadResult Read(std::uint8_t* buffer, std::uint32_t size) override;
  bool WaitForData(std::chrono::milliseconds limit) override;
  PortResult Write(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override;
  PortResult WriteSome(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override;
  bool ModemStatus(std::uint32_t& bits) override;

 protected:
  // The descriptor for `name`, or -1 with errno set.
  virtual int OpenDescriptor(const std::string& name);
  // Keeps every other opener out; false with errno set when another holds the device.
  virtual bool TakeExclusiveUse(int descriptor);
  // From now until Close, every program that opens `device`, or closes it after writing, wakes
  // the reader with PeerChanged. Where this cannot be watched the line is served all the same.
  void WatchPeersOf(const std::string& device);

 private:
  bool ModemLinesWatched() const;

  // Drains the peer watch; true when a peer has come or gone since the last look.
  bool PeerChanged();

  int fd = -1;
  int peerWatch = -1;
  int stopEvent = -1;
  int transmitEvent = -1;
  termios line{};
  CommTimeouts timeouts{};
  std::uint32_t eventMask = 0;
  bool deviceWatched = false;
  bool hasModemLines = false;
  std::uint32_t lastModemBits = 0;
};

}  // namespace kpx::serial
