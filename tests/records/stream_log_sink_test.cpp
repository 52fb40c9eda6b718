/*
 * Covers FormatLogLine and StreamLogSink. The sink takes lines through Post from any thread and
 * writes them to a stdio stream, ending when it is destroyed. The tests show that a blocked output
 * keeps the waiting lines bounded. Lines that cannot wait are counted and reported in the output
 * as a count line. A failing stream is reported once, through a callback given at construction.
 */
#include "records/stream_log_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kpx::records {
namespace {

TEST(FormatLogLine, StampsTheLevelAndKeepsOneLinePerText) {
  // 42 ms past the epoch shows as ".042" in the stamp.
  const auto when = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(42);
  const std::string line = FormatLogLine(when, LOG_FAULT, "first\nsecond");
  EXPECT_NE(line.find(".042 FAULT first\\nsecond\n"), std::string::npos) << line;
  // The only real newline is the one at the end of the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(FormatLogLine(when, LOG_COMMAND, "KPX_CMD_PING").find(" COMMAND KPX_CMD_PING"), std::string::npos);
}

TEST(StreamLogSink, WritesEveryPostedLineInOrderBeforeItEnds) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  {
    StreamLogSink sink(stream);
    std::thread poster([&] {
      for (int i = 0; i < 1'000; ++i) sink.Post(LOG_OK, "line " + std::to_string(i));
    });
    // The sink is destroyed only after the poster has finished, and every one of its 1000 lines
    // must then be in the stream, in order.
    poster.join();
  }
  std::rewind(stream);
  std::vector<std::string> lines;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, stream)) lines.emplace_back(buffer);
  std::fclose(stream);
  ASSERT_EQ(lines.size(), 1'000u);
  for (int i = 0; i < 1'000; ++i) {
    EXPECT_NE(lines[static_cast<std::size_t>(i)].find(" OK line " + std::to_string(i) + "\n"), std::string::npos);
  }
}

// A reader that stops reading: the lines that wait stop growing in number, and every line posted
// is either written or counted once the reader reads again.
TEST(StreamLogSink, OutputThatStopsTakingLinesKeepsABoundedQueueAndCountsTheRest) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::FILE* stream = ::fdopen(ends[1], "w");
  constexpr int kPosted = 300'000;
  // An optional lets the sink be destroyed at a chosen point, while the reader is running and
  // before the stream is closed.
  std::optional<StreamLogSink> sink(std::in_place, stream);
  // Nobody reads the pipe yet, so the pipe fills up and the sink's writes stall.
  for (int i = 0; i < kPosted; ++i) sink->Post(LOG_OK, "a line nobody reads");
  std::string received;
  std::thread reader([&] {
    char buffer[65'536];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) received.append(buffer, buffer + got);
  });
  // The sink's end writes out what it still holds and the dropped count. Closing the write end
  // afterwards makes read return 0, and the reader then stops.
  sink.reset();
  std::fclose(stream);
  reader.join();
  ::close(ends[0]);
  std::size_t written = 0;
  std::uint64_t dropped = 0;
  const std::string droppedText = "Пропущено строк журнала: ";
  for (std::size_t at = 0; at < received.size();) {
    const std::size_t end = received.find('\n', at);
    const std::string line = received.substr(at, end - at);
    if (line.find(" OK a line nobody reads") != std::string::npos) ++written;
    // Dropped-count lines hold a number after the fixed text, and every such count is summed.
    if (const auto count = line.find(droppedText); count != std::string::npos) {
      dropped += std::stoull(line.substr(count + droppedText.size()));
    }
    at = end + 1;
  }
  EXPECT_GT(dropped, 0u) << "the queue grew with every line";
  // Every posted line is either written or counted, with none written twice.
  EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(kPosted));
}

// A reader that never reads again does not hold the end for ever.
TEST(StreamLogSink, OutputThatNeverReadsAgainLetsTheSinkEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::FILE* stream = ::fdopen(ends[1], "w");
  {
    StreamLogSink sink(stream);
    // The pipe's read end is never read. The test passes only if the end of this scope returns.
    for (int i = 0; i < 10'000; ++i) sink.Post(LOG_OK, "a line nobody reads");
  }
  std::fclose(stream);
  ::close(ends[0]);
}

// A full disk: told once with the system's reason, and the lines posted after it cost the poster
// nothing more than before.
TEST(StreamLogSink, OutputThatRefusesIsToldOnce) {
  // Every write to /dev/full fails with ENOSPC.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::vector<std::string> told;
  {
    StreamLogSink sink(full, [&](const std::string& reason) { told.push_back(reason); });
    for (int batch = 0; batch < 3; ++batch) {
      sink.Post(LOG_OK, "a line for a full disk");
      // The pauses give the sink time to try each line on its own, yet only one report is
      // expected.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::fclose(full);
  EXPECT_EQ(told, std::vector<std::string>{std::strerror(ENOSPC)});
}

}  // namespace
}  // namespace kpx::records
