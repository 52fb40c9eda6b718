#include "records/stream_log_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kpx::records {
namespace {

TEST(FormatLogLine, StampsTheLevelAndKeepsOneLinePerText) {
  const auto when = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(42);
  const std::string line = FormatLogLine(when, LOG_FAULT, "first\nsecond");
  EXPECT_NE(line.find(".042 FAULT first\\nsecond\n"), std::string::npos) << line;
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

TEST(StreamLogSink, OutputThatStopsTakingLinesNeitherGrowsNorHoldsTheEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::FILE* stream = ::fdopen(ends[1], "w");
  const auto start = std::chrono::steady_clock::now();
  {
    StreamLogSink sink(stream);
    for (int i = 0; i < 300'000; ++i) sink.Post(LOG_OK, "a line nobody reads");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  std::fclose(stream);
  ::close(ends[0]);
}

// A full disk: told once with the system's reason, and the lines posted after it cost the poster
// nothing more than before.
TEST(StreamLogSink, OutputThatRefusesIsToldOnce) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::vector<std::string> told;
  {
    StreamLogSink sink(full, [&](const std::string& reason) { told.push_back(reason); });
    for (int batch = 0; batch < 3; ++batch) {
      sink.Post(LOG_OK, "a line for a full disk");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::fclose(full);
  EXPECT_EQ(told, std::vector<std::string>{std::strerror(ENOSPC)});
}

}  // namespace
}  // namespace kpx::records
