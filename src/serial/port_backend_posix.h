#pragma once

#include <linux/serial.h>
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
  bool VirtualLine() const override { return virtualLine; }
  bool StaysOpenWhenDropped() const override { return virtualLine; }

  Wake WaitForWork(const OutputWait& output) override;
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
  // The driver's serial settings (TIOCGSERIAL, TIOCSSERIAL); false where the port has none (a
  // pseudo-terminal, most drivers but USB adapters') or refuses them.
  virtual bool ReadSerialSettings(int descriptor, serial_struct& settings);
  virtual bool WriteSerialSettings(int descriptor, const serial_struct& settings);
  // From now until Close, every program that opens `device`, or closes it after writing, wakes
  // the reader with PeerChanged. Where this cannot be watched the line is served all the same.
  void WatchPeersOf(const std::string& device);

 private:
  bool ModemLinesWatched() const;

  // Drains the peer watch; true when a peer has come or gone since the last look.
  bool PeerChanged();
  // A USB adapter holds short packets back for up to its latency timer (16 ms by default): every
  // request would wait that long. The low-latency flag makes the driver pass bytes on at once
  // (ftdi_sio sets its timer to 1 ms); it lives until the adapter is unplugged, so it is set at
  // every open and the adapter's own setting is put back at the close.
  void LowerLatency();
  void RestoreLatency();

  int fd = -1;
  bool latencyLowered = false;  // the flag was clear when the port was opened
  int peerWatch = -1;
  int stopEvent = -1;
  int transmitEvent = -1;
  termios line{};
  CommTimeouts timeouts{};
  std::uint32_t eventMask = 0;
  bool deviceWatched = false;
  // The last read took all there was: until the reader waits again, the queue holds nothing older.
  bool inputDrained = false;
  bool hasModemLines = false;
  bool virtualLine = false;
  std::uint32_t lastModemBits = 0;
};

}  // namespace kpx::serial
