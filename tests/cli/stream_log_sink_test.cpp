#include "cli/stream_log_sink.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kpx::cli
