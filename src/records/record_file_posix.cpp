#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

namespace {

bool WriteAll(int descriptor, std::span<const std::uint8_t> bytes, std::string& reason) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      reason = std::strerror(written < 0 ? errno : ENOSPC);
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Into place only where nothing is; a file system that knows no such rename gets a hard link,
// which refuses an existing name just as well.
int RenameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

NewFile WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string& reason) {
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temporary;
  int descriptor = -1;
  // A name of our own beside the file; the mode is the usual one, left to the user's umask.
  while (descriptor < 0) {
    // Appended piece by piece: GCC 12 at -O3 takes a chain of + for overlapping copies.
    std::string name = ".";
    name += path.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(serial.fetch_add(1));
    name += ".tmp";
    temporary = path;
    temporary.replace_filename(name);
    descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno != EEXIST) {
      reason = std::strerror(errno);
      return NewFile::Failed;
    }
  }
  bool written = WriteAll(descriptor, bytes, reason);
  if (written && ::fsync(descriptor) != 0) {
    reason = std::strerror(errno);
    written = false;
  }
  if (::close(descriptor) != 0 && written) {
    reason = std::strerror(errno);
    written = false;
  }
  int renamed = written ? RenameWithoutReplacing(temporary, path) : 0;
  if (!written || renamed != 0) {
    ::unlink(temporary.c_str());
    if (renamed == EEXIST) return NewFile::Exists;
    if (renamed != 0) reason = std::strerror(renamed);
    return NewFile::Failed;
  }
  // The new name itself reaches the disk with its folder.
  const int folder = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return NewFile::Written;
}

}  // namespace kpx::records
