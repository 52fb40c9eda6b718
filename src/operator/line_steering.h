#pragma once

#include <memory>

#include "protocol/log_sink.h"

namespace kpx {
class LineServer;
}  // namespace kpx

namespace kpx::op {

// Steering of the served line from outside the program while it runs (--control), as the
// headless program and both windows take it: they know nothing of how it is done.
//
// Bound before it is handed over, so that an address that cannot be used ends the start before
// the line is served. The owner calls Tee once, as it makes its line server, and Start once the
// line's first port has been opened.
class LineSteering {
 public:
  // Steering under way: it ends when this goes, which must be before the line server goes.
  class Session {
   public:
    virtual ~Session() = default;
  };

  virtual ~LineSteering() = default;

  // The sink for the line server to post to: every line goes on to `shown` unchanged and is kept
  // for the steering. Both must outlive the line server.
  virtual LogSink& Tee(LogSink& shown) = 0;
  // Steers `server` from now on and logs where it is steered from.
  [[nodiscard]] virtual std::unique_ptr<Session> Start(LineServer& server) = 0;
};

}  // namespace kpx::op
