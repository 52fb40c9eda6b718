#include "cli/stream_log_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kpx::cli {
namespace {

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

}  // namespace
}  // namespace kpx::cli
