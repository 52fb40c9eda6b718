#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "memory/native_file.h"

namespace kpx::native {
namespace {

std::string ErrnoText(int code) { return std::strerror(code); }

int Descriptor(Handle file) { return static_cast<int>(file); }

// The views that a bus error may hit, for the signal handler: it reads them without a lock, so
// every field is a lock-free atomic and a slot is claimed before it is filled.
struct GuardedView {
  std::atomic<bool> claimed{false};
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> size{0};
  std::atomic<bool> faulted{false};
};
// Three images per store; tests open a few stores at a time. A view beyond these goes unguarded.
constexpr std::size_t kGuardedViews = 32;
GuardedView guardedViews[kGuardedViews];
std::atomic<std::uint32_t> viewFaults{0};
struct sigaction previousBusAction {};
std::once_flag busHandlerInstalled;

GuardedView* FindGuarded(std::uintptr_t address) {
  for (GuardedView& view : guardedViews) {
    const std::uintptr_t start = view.start.load(std::memory_order_acquire);
    if (start != 0 && address >= start && address - start < view.size.load(std::memory_order_relaxed)) return &view;
  }
  return nullptr;
}

// A store or load on a mapped page whose file was cut short raises SIGBUS. Zeros of the process's
// own take the place of the whole view, so that the access, retried on return, succeeds, and so
// does every later one; the view is marked for the program to see. Anything else goes on to
// whatever handled SIGBUS before.
void OnBusError(int signal, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_code > 0) {
    if (GuardedView* view = FindGuarded(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
      void* start = reinterpret_cast<void*>(view->start.load(std::memory_order_relaxed));
      if (::mmap(start, view->size.load(std::memory_order_relaxed), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        view->faulted.store(true, std::memory_order_release);
        viewFaults.fetch_add(1, std::memory_order_release);
        errno = savedErrno;
        return;
      }
    }
  }
  ::sigaction(SIGBUS, &previousBusAction, nullptr);
  // A fault happens again on return and meets that handler; a sent signal must be sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
  errno = savedErrno;
}

void GuardView(std::uint8_t* view, std::size_t size) {
  std::call_once(busHandlerInstalled, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previousBusAction);
  });
  for (GuardedView& slot : guardedViews) {
    bool free = false;
    if (!slot.claimed.compare_exchange_strong(free, true)) continue;
    slot.faulted.store(false, std::memory_order_relaxed);
    slot.size.store(size, std::memory_order_relaxed);
    slot.start.store(reinterpret_cast<std::uintptr_t>(view), std::memory_order_release);
    return;
  }
}

void ReleaseView(const std::uint8_t* view) {
  if (GuardedView* slot = FindGuarded(reinterpret_cast<std::uintptr_t>(view))) {
    slot->start.store(0, std::memory_order_release);
    slot->claimed.store(false, std::memory_order_release);
  }
}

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

bool AllocateWhole(Handle file, std::uint64_t size, std::string& reason) {
  // Blocks that are there already stay as they are; the C library writes zeros into holes itself
  // where the file system cannot allocate them.
  const int error = ::posix_fallocate(Descriptor(file), 0, static_cast<off_t>(size));
  if (error == 0) return true;
  reason = ErrnoText(error);
  return false;
}

bool StillBacksPath(Handle file, const std::filesystem::path& path, std::uint64_t size, std::string& reason) {
  struct stat open {};
  struct stat named {};
  if (::fstat(Descriptor(file), &open) != 0) {
    reason = ErrnoText(errno);
    return false;
  }
  if (open.st_nlink == 0 || ::stat(path.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
      named.st_ino != open.st_ino) {
    reason = "файл заменён или удалён другой программой";
    return false;
  }
  if (static_cast<std::uint64_t>(open.st_size) < size) {
    reason = "файл укорочен другой программой";
    return false;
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
  GuardView(static_cast<std::uint8_t*>(view), size);
  return static_cast<std::uint8_t*>(view);
}

bool ViewFaulted(const std::uint8_t* view) {
  const GuardedView* slot = FindGuarded(reinterpret_cast<std::uintptr_t>(view));
  return slot != nullptr && slot->faulted.load(std::memory_order_acquire);
}

std::uint32_t ViewFaults() { return viewFaults.load(std::memory_order_acquire); }

bool FlushView(std::uint8_t* view, std::size_t offset, std::size_t count, Handle /*file*/, std::string& reason) {
  // msync takes whole pages, from a page's start.
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t from = offset - offset % page;
  if (::msync(view + from, offset + count - from, MS_SYNC) != 0) {
    reason = ErrnoText(errno);
    return false;
  }
  return true;
}

void Unmap(std::uint8_t* view, std::size_t size, Handle /*mapping*/) {
  if (view == nullptr) return;
  ReleaseView(view);
  ::munmap(view, size);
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
