#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/device.h"
#include "protocol/log_sink.h"
#include "records/recorded_session.h"

namespace kpx {

// The replies of a recorded session, for as long as the controller asks as it asked then: a
// bench's session, odd replies and all, played to the controller again. The first request that
// departs from the recording, or goes beyond it, is one fault line with what the recording
// expected and where; from then on the device answers, its memory having followed every request.
//
// Threading: ReplyTo on the line's reader thread, with the device's receive lock held.
class SessionReplay : public ReplyScript {
 public:
  SessionReplay(std::vector<records::RecordedExchange> recorded, LogSink& logSink);

  std::optional<std::span<const std::uint8_t>> ReplyTo(const FrameView& request) override;

 private:
  std::vector<records::RecordedExchange> session;
  LogSink& log;
  std::size_t next = 0;
  bool done = false;
};

}  // namespace kpx
