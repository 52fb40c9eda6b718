#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "records/stream_output.h"

namespace kpx::records {
namespace {

// How long the last lines may take to go out when the sink ends.
constexpr auto kFinalWriteLimit = std::chrono::seconds(2);
// Writes of at most this size do not block on a pipe that poll calls writable.
constexpr std::size_t kWriteChunk = 4'096;

}  // namespace

bool WriteToStream(std::FILE* stream, std::string_view text, const std::function<bool()>& stopping,
                   std::string& reason) {
  const int fd = ::fileno(stream);
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  for (std::size_t done = 0; done < text.size();) {
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 100) <= 0) {
      if (stopping()) {
        if (!giveUpAt) giveUpAt = std::chrono::steady_clock::now() + kFinalWriteLimit;
        if (std::chrono::steady_clock::now() > *giveUpAt) {
          reason = std::strerror(ETIMEDOUT);
          return false;
        }
      }
      continue;
    }
    const ssize_t written = ::write(fd, text.data() + done, std::min(kWriteChunk, text.size() - done));
    if (written < 0 && errno != EINTR && errno != EAGAIN) {
      reason = std::strerror(errno);
      return false;
    }
    if (written > 0) done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace kpx::records
