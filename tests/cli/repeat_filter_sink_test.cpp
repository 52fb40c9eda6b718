#include "cli/repeat_filter_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_device.h"

namespace kpx::cli {
namespace {

// A fault that every reconnect attempt reports alike shows once, even when the port opens in
// between; two identical faults on a served line both show.
TEST(RepeatFilterSink, ShowsAFaultOnceWhileTheLineIsReestablished) {
  test::RecordingSink recorded;
  RepeatFilterSink filter(recorded);
  const std::string waitFailed = "WaitCommEvent() error: \"Access denied\"";
  filter.Post(LOG_FAULT, "Ошибка контрольной суммы в данных контроллера");
  filter.Post(LOG_FAULT, "Ошибка контрольной суммы в данных контроллера");
  filter.Post(LOG_FAULT, waitFailed);
  for (int attempt = 0; attempt < 3; ++attempt) {
    filter.Reconnecting();
    filter.Post(LOG_FAULT, waitFailed);
  }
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
