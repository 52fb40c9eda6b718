#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "records/record_file.h"

namespace kpx::records {

FilePtr OpenRecordFile(const std::filesystem::path& path, FileMode mode, std::string& reason) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == FileMode::Append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    reason = std::strerror(errno);
    return nullptr;
  }
  FilePtr file(::fdopen(fd, mode == FileMode::Append ? "a" : "w"));
  if (!file) {
    reason = std::strerror(errno);
    ::close(fd);
  }
  return file;
}

bool CutBack(std::FILE* file, std::uint64_t size) { return ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0; }

std::string PathText(const std::filesystem::path& path) { return path.string(); }

}  // namespace kpx::records
