#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "memory/native_file.h"

namespace kpx::native {
namespace {

std::string ErrnoText(int code) { return std::strerror(code); }

int Descriptor(Handle file) { return static_cast<int>(file); }

}  // namespace

void MakeWritable(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR) == 0) {
    ::chmod(path.c_str(), (status.st_mode & 07777) | S_IWUSR);
  }
}

Handle OpenOrCreate(const std::filesystem::path& path, std::string& reason) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    reason = ErrnoText(errno);
    return kInvalidHandle;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    // Mapping a directory, a device or a pipe cannot give a persistent image.
    reason = S_ISDIR(status.st_mode) ? ErrnoText(EISDIR) : "not a regular file";
    ::close(fd);
    return kInvalidHandle;
  }
  return fd;
}

bool LockExclusive(Handle file, std::string& reason) {
  if (::flock(Descriptor(file), LOCK_EX | LOCK_NB) == 0) return true;
  reason = errno == EWOULDBLOCK ? "файл уже используется другим экземпляром эмулятора" : ErrnoText(errno);
  return false;
}

bool FileLength(Handle file, std::uint64_t& length, std::string& reason) {
  struct stat status {};
  if (::fstat(Descriptor(file), &status) != 0) {
    reason = ErrnoText(errno);
    return false;
  }
  length = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool AppendToFile(Handle file, const void* bytes, std::size_t count, std::string& reason) {
  const int fd = Descriptor(file);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    reason = ErrnoText(errno);
    return false;
  }
  // Real writes rather than ftruncate: a sparse tail would let a full disk surface later as
  // SIGBUS on a store into the mapping instead of as an error here.
  const auto* next = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t written = ::write(fd, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      reason = ErrnoText(errno);
      return false;
    }
    if (written == 0) {
      reason = ErrnoText(ENOSPC);
      return false;
    }
    next += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

std::uint8_t* MapReadWrite(Handle file, std::size_t size, Handle& mapping, std::string& reason) {
  // POSIX maps straight from the descriptor; there is no separate mapping object to keep.
  mapping = kInvalidHandle;
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, Descriptor(file), 0);
  if (view == MAP_FAILED) {
    reason = ErrnoText(errno);
    return nullptr;
  }
  return static_cast<std::uint8_t*>(view);
}

void Unmap(std::uint8_t* view, std::size_t size, Handle /*mapping*/) {
  if (view != nullptr) ::munmap(view, size);
}

void CloseFile(Handle file) {
  // Never retried on EINTR: on Linux the descriptor is released whatever close reports.
  if (file != kInvalidHandle) ::close(Descriptor(file));
}

std::filesystem::path ExecutableFolder() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path();
  return executable.parent_path();
}

}  // namespace kpx::native
