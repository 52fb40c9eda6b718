#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "records/stream_output.h"

namespace kpx::records {
namespace {

// How long the last lines may take to go out when the sink ends.
constexpr auto kFinalWriteLimit = std::chrono::seconds(2);
// Writes of at most this size do not block on a pipe that poll calls writable.
constexpr std::size_t kWriteChunk = 4'096;

// Writes as WriteToStream does; `done` counts the bytes that the file took, also of a text refused.
bool WriteCounted(int fd, std::string_view text, const std::function<bool()>& stopping, std::string& reason,
                  std::size_t& done) {
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  for (done = 0; done < text.size();) {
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

// A whole unsigned decimal number of `text`, or nothing.
template <typename Number>
std::optional<Number> WholeNumber(std::string_view text) {
  Number value{};
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool StreamIsJournal(std::FILE* stream) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  const std::string_view text(named);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = WholeNumber<dev_t>(text.substr(0, colon));
  const auto inode = WholeNumber<ino_t>(text.substr(colon + 1));
  struct stat status {};
  return device && inode && ::fstat(::fileno(stream), &status) == 0 && status.st_dev == *device &&
         status.st_ino == *inode;
}

bool WriteToStream(std::FILE* stream, std::string_view text, const std::function<bool()>& stopping,
                   std::string& reason) {
  std::size_t done = 0;
  return WriteCounted(::fileno(stream), text, stopping, reason, done);
}

bool WriteLinesToStream(std::FILE* stream, std::string_view text, const std::function<bool()>& stopping,
                        std::string& reason) {
  const int fd = ::fileno(stream);
  std::size_t done = 0;
  if (WriteCounted(fd, text, stopping, reason, done)) return true;
  const std::size_t lastBreak = text.substr(0, done).rfind('\n');
  const std::size_t partial = done - (lastBreak == std::string_view::npos ? 0 : lastBreak + 1);
  struct stat status {};
  if (partial == 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // The descriptor's position is where the last write ended, also when the file is appended to;
  // it goes back with the end, so that a file not appended to gets no hole at the next write.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  const off_t wholeLines = end - static_cast<off_t>(partial);
  if (end >= 0 && wholeLines >= 0 && ::ftruncate(fd, wholeLines) == 0) ::lseek(fd, wholeLines, SEEK_SET);
  return false;
}

}  // namespace kpx::records
