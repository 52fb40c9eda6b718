#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "records/record_file.h"

namespace kpx::records {
namespace {

// As many links in a row as the system follows before it gives up on a path.
constexpr int kMaxLinksFollowed = 40;

}  // namespace

FilePtr OpenRecordFile(const std::filesystem::path& path, FileMode mode, std::string& reason) {
  // A FIFO would hold a blocking open until a program reads from it, while the stop signals are
  // already blocked: without one reading, the open fails at once instead. A pipe that a program
  // reads from (a FIFO, /dev/stdout on a pipe, a shell's >(...)) takes the record as a file does.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (mode == FileMode::Append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    const int failure = errno;
    struct stat status {};
    const bool fifo = failure == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    reason = fifo ? "no program reads from this FIFO" : std::strerror(failure);
    return nullptr;
  }
  // The writers wait for a pipe's reader with poll, and expect every write to take what fits.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FilePtr file(::fdopen(fd, mode == FileMode::Append ? "a" : "w"));
  if (!file) {
    reason = std::strerror(errno);
    ::close(fd);
  }
  return file;
}

std::optional<FileIdentity> IdentifyFile(const std::filesystem::path& path) {
  std::filesystem::path named = path;
  for (int link = 0; link <= kMaxLinksFollowed; ++link) {
    struct stat status {};
    if (::stat(named.c_str(), &status) == 0) {
      return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), {}};
    }
    if (errno != ENOENT) return std::nullopt;
    std::error_code notALink;
    const std::filesystem::path target = std::filesystem::read_symlink(named, notALink);
    if (notALink) {
      const std::filesystem::path folder = named.has_parent_path() ? named.parent_path() : ".";
      if (::stat(folder.c_str(), &status) != 0) return std::nullopt;
      return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                          named.filename()};
    }
    // A link to a missing file: opening it makes the file that the link names.
    named = target.is_absolute() ? target : named.parent_path() / target;
  }
  return std::nullopt;
}

bool CutBack(std::FILE* file, std::uint64_t size) { return ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0; }

std::string PathText(const std::filesystem::path& path) { return path.string(); }

}  // namespace kpx::records
