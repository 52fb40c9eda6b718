/*
 * Checks two log sinks. A StreamLogSink must have written every line posted from another thread,
 * in order, by the time it is destroyed. Posting a flood of lines to a pipe that nobody reads must
 * still let the sink finish within a time bound. A RepeatFilterSink must drop a fault repeated
 * across reconnect attempts and pass it again once the line has carried something else.
 */
#include "cli/stream_log_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/repeat_filter_sink.h"
#include "support/recording_engine.h"

namespace kpx::cli {
namespace {

TEST(StreamLogSink, WritesEveryPostedLineInOrderBeforeItEnds) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  {
    // The sink lives only in this scope, so its destructor must have written every line before the
    // stream is rewound and read below.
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
    // Found rather than compared whole, so whatever the sink writes before the level name is left
    // open; only the level, the text, its order and the line end are checked.
    EXPECT_NE(lines[static_cast<std::size_t>(i)].find(" OK line " + std::to_string(i) + "\n"), std::string::npos);
  }
}

// A pipe whose read end is never read fills after a small amount of data, and then a plain write
// would block for good.
TEST(StreamLogSink, OutputThatStopsTakingLinesNeitherGrowsNorHoldsTheEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::FILE* stream = ::fdopen(ends[1], "w");
  const auto start = std::chrono::steady_clock::now();
  {
    StreamLogSink sink(stream);
    // 300,000 lines are far more than the pipe can hold, so a sink that waited on each write would
    // never leave this scope.
    for (int i = 0; i < 300'000; ++i) sink.Post(LOG_OK, "a line nobody reads");
  }
  // Only the time taken is checked: posting plus destroying the sink must end within 8 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  std::fclose(stream);
  ::close(ends[0]);
}

// A fault that every reconnect attempt reports alike shows once, even when the port opens in
// between; two identical faults on a served line both show.
TEST(RepeatFilterSink, ShowsAFaultOnceWhileTheLineIsReestablished) {
  test::RecordingSink recorded;
  RepeatFilterSink filter(recorded);
  const std::string waitFailed = "WaitCommEvent() error: \"Access denied\"";
  filter.Post(LOG_FAULT, "Ошибка контрольной суммы в данных контроллера");
  filter.Post(LOG_FAULT, "Ошибка контрольной суммы в данных контроллера");
  // The first report of this fault passes; the reconnect attempts below report it alike.
  filter.Post(LOG_FAULT, waitFailed);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt's report of the same fault is dropped, so none of these three shows.
    filter.Reconnecting();
    filter.Post(LOG_FAULT, waitFailed);
  }
  // A command shows that the line is served again, so the fault after the next reconnect shows
  // once more.
  filter.Post(LOG_COMMAND, "KPX_CMD_PING");
  filter.Reconnecting();
  filter.Post(LOG_FAULT, waitFailed);
  const std::vector<test::LogLine> expected{{LOG_FAULT, "Ошибка контрольной суммы в данных контроллера"},
                                            {LOG_FAULT, "Ошибка контрольной суммы в данных контроллера"},
                                            {LOG_FAULT, waitFailed},
                                            {LOG_COMMAND, "KPX_CMD_PING"},
                                            {LOG_FAULT, waitFailed}};
  EXPECT_EQ(recorded.Take(), expected);
}

}  // namespace
}  // namespace kpx::cli
