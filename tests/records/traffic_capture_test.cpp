/*
 * Covers TrafficCapture, which writes each recorded chunk as one pcap record holding its
 * direction's event, line state and time. The files are read back with test::ReadCapture or
 * test::ParseCapture. When the output falls behind, chunks past kMaxPendingBytes are dropped. A
 * data-lost record marks each such gap in the file, and the reporting callback gets the dropped
 * records and bytes. If Create cannot write the header, it returns null and puts the reason in
 * `error`.
 */
#include "records/traffic_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_file.h"
#include "support/temp_dir.h"

namespace kpx::records {
namespace {

using Direction = serial::TrafficRecorder::Direction;
using Bytes = std::vector<std::uint8_t>;

// Joins a record's seconds and microseconds into one count; 2 s and 5 µs, for example, give
// 2000005.
std::uint64_t Micros(const test::CaptureRecord& record) { return record.seconds * 1'000'000ull + record.micros; }

TEST(TrafficCapture, KeepsEachChunkWithItsDirectionAndTime) {
  test::TempDir dir;
  std::vector<std::string> told;
  // `head` and `tail` together are one frame, yet they stay two records, one per Record call.
  const Bytes head{0x55, 0xAA, 0x00};
  const Bytes tail{0x80, 0x02, 0x12, 0x34, 0x38};
  const Bytes reply{0x55, 0xAA, 0x00, 0x7F, 0x04, 0xED, 0xCB, 0x00, 0x00, 0xC5};
  // Taken before and after, so every record's stamp must fall between them and must not go
  // backwards.
  const auto before =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  {
    std::string error;
    auto capture = TrafficCapture::Create(
        dir / "line.pcap", [&](const std::string& text) { told.push_back(text); }, error);
    ASSERT_NE(capture, nullptr) << error;
    capture->Record(Direction::Received, head.data(), static_cast<std::uint32_t>(head.size()));
    capture->Record(Direction::Received, tail.data(), static_cast<std::uint32_t>(tail.size()));
    capture->Record(Direction::Sent, reply.data(), static_cast<std::uint32_t>(reply.size()));
  }
  const auto after =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  const test::CaptureFile file = test::ReadCapture(dir / "line.pcap");
  EXPECT_EQ(file.magic, 0xA1B2C3D4u) << "microsecond stamps";
  EXPECT_EQ(file.major, 2);
  EXPECT_EQ(file.minor, 4);
  EXPECT_EQ(file.snapLength, 65'535u);
  EXPECT_EQ(file.linkType, 250u);
  // The file is read through to its end, with no record cut short.
  EXPECT_TRUE(file.whole);
  ASSERT_EQ(file.records.size(), 3u);
  const std::uint8_t events[] = {kEventReceived, kEventReceived, kEventSent};
  const Bytes* bytes[] = {&head, &tail, &reply};
  std::uint64_t previous = static_cast<std::uint64_t>(before);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(file.records[i].event, events[i]);
    EXPECT_EQ(file.records[i].lines, kRaisedLines);
    EXPECT_EQ(file.records[i].bytes, *bytes[i]);
    EXPECT_GE(Micros(file.records[i]), previous);
    previous = Micros(file.records[i]);
  }
  EXPECT_LE(previous, static_cast<std::uint64_t>(after));
  EXPECT_TRUE(told.empty());
}

// A disk that does not keep up, played by a pipe that nobody reads for a while: the reader's
// records stop at the bound instead of growing or waiting, and what was dropped shows in the file
// and is told with its count.
TEST(TrafficCapture, ASlowDiskDropsPastTheBoundAndTellsTheCount) {
  test::TempDir dir;
  const auto slow = dir / "slow.pcap";
  // The FIFO's read end is opened first, without blocking, so the capture can open the write end
  // while nothing has been read.
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  const int reader = ::open(slow.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::vector<std::string> told;
  std::string error;
  auto capture = TrafficCapture::Create(
      slow, [&](const std::string& text) { told.push_back(text); }, error);
  ASSERT_NE(capture, nullptr) << error;

  // Three times the bound: more than the records waiting plus a batch on its way to the pipe.
  const Bytes chunk(1'024, 0xA5);
  // Chunks of 1024 bytes, three times the bound in bytes in all.
  constexpr std::size_t kChunks = 3 * TrafficCapture::kMaxPendingBytes / 1'024;
  for (std::size_t i = 0; i < kChunks; ++i) {
    capture->Record(Direction::Received, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
  }

  Bytes written;
  std::thread drain([&] {
    ::fcntl(reader, F_SETFL, 0);
    std::uint8_t buffer[65'536];
    for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;)
      written.insert(written.end(), buffer, buffer + got);
  });
  // Destroying the capture writes what it still holds and closes the FIFO, which ends the drain.
  capture.reset();
  drain.join();
  ::close(reader);

  const test::CaptureFile file = test::ParseCapture(written);
  EXPECT_TRUE(file.whole);
  std::size_t kept = 0;
  std::size_t lostMarks = 0;
  for (const test::CaptureRecord& record : file.records) {
    if (record.event == kEventReceived) {
      ++kept;
      EXPECT_EQ(record.bytes, chunk);
    }
    if (record.event == kEventDataLost) ++lostMarks;
  }
  // Some chunks must have been dropped.
  EXPECT_LT(kept, kChunks);
  // Each time records went missing: a mark in the file, and the count told.
  EXPECT_EQ(told.size(), lostMarks);
  std::size_t dropped = 0;
  for (const std::string& text : told) {
    std::size_t records = 0;
    std::size_t bytes = 0;
    // Each report holds a record count and a byte count, and the bytes must equal records × 1024.
    ASSERT_EQ(std::sscanf(text.c_str(), "Пропущено записей захвата обмена: %zu (%zu байт)", &records, &bytes), 2)
        << text;
    EXPECT_EQ(bytes, records * chunk.size());
    dropped += records;
  }
  // Every chunk is either kept in the file or counted in a report.
  EXPECT_EQ(kept + dropped, kChunks);
}

TEST(TrafficCapture, AFileThatRefusesItsHeaderIsNamed) {
  std::string error;
  // /dev/full opens, but writing the header fails with ENOSPC, so Create returns null.
  EXPECT_EQ(TrafficCapture::Create(
                "/dev/full", [](const std::string&) {}, error),
            nullptr);
  EXPECT_EQ(error, std::string("Невозможно открыть файл захвата '/dev/full': ") + std::strerror(ENOSPC));
}

}  // namespace
}  // namespace kpx::records
