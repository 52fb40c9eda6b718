#include <windows.h>
#include <winioctl.h>

#include <string>

#include "memory/native_file.h"
#include "platform/win32_text.h"

namespace kpx::native {
namespace {

HANDLE AsHandle(Handle file) { return reinterpret_cast<HANDLE>(file); }

// The system's message for the calling thread's last error.
std::string LastErrorText() {
  const DWORD code = ::GetLastError();
  std::string message = platform::SystemMessage(code);
  return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace

void MakeWritable(const std::filesystem::path& path) { ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_ARCHIVE); }

Handle OpenOrCreate(const std::filesystem::path& path, std::string& reason) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    reason = LastErrorText();
    return kInvalidHandle;
  }
  return reinterpret_cast<Handle>(file);
}

bool LockExclusive(Handle file, std::string& reason) {
  // A byte far beyond any image stands for the whole file: a lock on the data itself would also
  // bar this program's own writes through other handles.
  OVERLAPPED token{};
  token.Offset = 0;
  token.OffsetHigh = 0x7FFFFFFF;
  if (::LockFileEx(AsHandle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &token)) return true;
  reason =
      ::GetLastError() == ERROR_LOCK_VIOLATION ? "файл уже используется другим экземпляром эмулятора" : LastErrorText();
  return false;
}

bool FileLength(Handle file, std::uint64_t& length, std::string& reason) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(AsHandle(file), &size)) {
    reason = LastErrorText();
    return false;
  }
  length = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

bool AppendToFile(Handle file, const void* bytes, std::size_t count, std::string& reason) {
  LARGE_INTEGER none{};
  if (!::SetFilePointerEx(AsHandle(file), none, nullptr, FILE_END)) {
    reason = LastErrorText();
    return false;
  }
  const auto* next = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    const DWORD piece = count > 0x10000000 ? 0x10000000 : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!::WriteFile(AsHandle(file), next, piece, &written, nullptr) || written == 0) {
      reason = LastErrorText();
      return false;
    }
    next += written;
    count -= written;
  }
  return true;
}

bool AllocateWhole(Handle file, std::uint64_t /*size*/, std::string& reason) {
  // NTFS leaves holes only in files marked sparse; unmarking one allocates its holes.
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(AsHandle(file), &information)) {
    reason = LastErrorText();
    return false;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0) return true;
  FILE_SET_SPARSE_BUFFER dense{};
  dense.SetSparse = FALSE;
  DWORD returned = 0;
  if (!::DeviceIoControl(AsHandle(file), FSCTL_SET_SPARSE, &dense, sizeof dense, nullptr, 0, &returned, nullptr)) {
    reason = LastErrorText();
    return false;
  }
  return true;
}

// Windows refuses to rename, remove or cut short a file that is open without delete sharing and
// mapped: nothing can change underneath.
bool StillBacksPath(Handle /*file*/, const std::filesystem::path& /*path*/, std::uint64_t /*size*/,
                    std::string& /*reason*/) {
  return true;
}

std::uint8_t* MapReadWrite(Handle file, std::size_t size, Handle& mapping, std::string& reason) {
  const auto wide = static_cast<std::uint64_t>(size);
  const HANDLE object = ::CreateFileMappingW(AsHandle(file), nullptr, PAGE_READWRITE, static_cast<DWORD>(wide >> 32),
                                             static_cast<DWORD>(wide & 0xFFFFFFFFu), nullptr);
  if (object == nullptr) {
    reason = LastErrorText();
    mapping = kInvalidHandle;
    return nullptr;
  }
  void* view = ::MapViewOfFileEx(object, FILE_MAP_ALL_ACCESS, 0, 0, size, nullptr);
  if (view == nullptr) {
    reason = LastErrorText();
    ::CloseHandle(object);
    mapping = kInvalidHandle;
    return nullptr;
  }
  mapping = reinterpret_cast<Handle>(object);
  return static_cast<std::uint8_t*>(view);
}

// A mapped file cannot be cut short on Windows (see StillBacksPath): no view ever faults.
bool ViewFaulted(const std::uint8_t* /*view*/) { return false; }
std::uint32_t ViewFaults() { return 0; }

bool FlushView(std::uint8_t* view, std::size_t offset, std::size_t count, Handle file, std::string& reason) {
  // FlushViewOfFile only starts the writes of the view's pages; FlushFileBuffers waits until the
  // file's data, those pages with it, is on the disk.
  if (!::FlushViewOfFile(view + offset, count) || !::FlushFileBuffers(AsHandle(file))) {
    reason = LastErrorText();
    return false;
  }
  return true;
}

void Unmap(std::uint8_t* view, std::size_t /*size*/, Handle mapping) {
  if (view != nullptr) ::UnmapViewOfFile(view);
  if (mapping != kInvalidHandle) ::CloseHandle(AsHandle(mapping));
}

void CloseFile(Handle file) {
  if (file != kInvalidHandle) ::CloseHandle(AsHandle(file));
}

std::filesystem::path ExecutableFolder() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::filesystem::current_path();
  return std::filesystem::path(path).parent_path();
}

}  // namespace kpx::native
