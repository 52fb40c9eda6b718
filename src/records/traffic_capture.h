#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/batch_writer.h"
#include "records/record_file.h"
#include "serial/traffic_recorder.h"

namespace kpx::records {

// The pcap link type for serial data whose every record carries the direction: a 12-byte header
// (big-endian seconds and microseconds, an event type, the control lines, two reserved bytes)
// before the bytes. Capture tools show received chunks as DATA_RX_START and sent ones as
// DATA_TX_START.
inline constexpr std::uint32_t kSerialLinkType = 250;
inline constexpr std::uint8_t kEventSent = 0x01;
inline constexpr std::uint8_t kEventReceived = 0x02;
inline constexpr std::uint8_t kEventDataLost = 0x05;
// DTR and RTS: the emulator raises both while the port is open.
inline constexpr std::uint8_t kRaisedLines = 0x18;

// The line's raw traffic in a pcap file, one record per chunk as the port's reader met it, with
// its direction and a microsecond time stamp. The reader only copies each chunk into a bounded
// queue; a thread of its own writes the file in batches. When the disk cannot keep up, what does
// not fit is dropped: the file gets a record of event type "data lost" where it was, and the
// count is told. A file that refuses a write (a full disk) is told once, cut back to its last
// whole batch so that it stays readable, and written no more.
//
// Threading: Record on the reader thread; `tell` on the writer thread. The destructor writes
// what was recorded before it, then stops the writer.
class TrafficCapture : public serial::TrafficRecorder {
 public:
  // At most this many bytes of records wait for the disk.
  static constexpr std::size_t kMaxPendingBytes = 4 << 20;

  // Makes the file anew and writes its header; null with a message naming the file.
  static std::unique_ptr<TrafficCapture> Create(const std::filesystem::path& path,
                                                std::function<void(const std::string&)> tell, std::string& error);
  TrafficCapture(const TrafficCapture&) = delete;
  TrafficCapture& operator=(const TrafficCapture&) = delete;
  ~TrafficCapture() override;

  void Record(Direction direction, const std::uint8_t* bytes, std::uint32_t count) noexcept override;

 private:
  // What could not be kept since the last batch: how many records, how many bytes, and when the
  // first of them came.
  struct Dropped {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::chrono::system_clock::time_point first{};
    bool operator==(const Dropped&) const = default;
  };

  TrafficCapture(FilePtr file, std::uint64_t headerSize, std::string name,
                 std::function<void(const std::string&)> tell);
  bool WriteBatch(std::vector<std::uint8_t>& batch, const Dropped& dropped);

  FilePtr file;
  std::uint64_t written = 0;  // the bytes of whole batches in the file; writer thread only
  std::string name;
  std::function<void(const std::string&)> tell;
  // Last: the writer thread uses everything above.
  BatchWriter<std::vector<std::uint8_t>, Dropped> writer;
};

}  // namespace kpx::records
