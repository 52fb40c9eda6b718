#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "cli/stream_output.h"

namespace kpx::cli {
namespace {

// How long the last lines may take to go out when the sink ends.
constexpr auto kFinalWriteLimit = std::chrono::seconds(2);
// Writes of at most this size do not block on a pipe that poll calls writable.
constexpr std::size_t kWriteChunk = 4'096;

}  // namespace

void WriteToStream(std::FILE* stream, const std::string& text, const std::function<bool()>& stopping) {
  const int fd = ::fileno(stream);
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  for (std::size_t done = 0; done < text.size();) {
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 100) <= 0) {
      if (stopping()) {
        if (!giveUpAt) giveUpAt = std::chrono::steady_clock::now() + kFinalWriteLimit;
        if (std::chrono::steady_clock::now() > *giveUpAt) return;
      }
      continue;
    }
    const ssize_t written = ::write(fd, text.data() + done, std::min(kWriteChunk, text.size() - done));
    if (written < 0 && errno != EINTR && errno != EAGAIN) return;  // the output is gone
    if (written > 0) done += static_cast<std::size_t>(written);
  }
}

}  // namespace kpx::cli
