#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32_text.h"
#include "records/record_file.h"

namespace kpx::records {

FilePtr OpenRecordFile(const std::filesystem::path& path, FileMode mode, std::string& reason) {
  // Append data only: the system puts every write at the end. The C library's own append mode
  // only moves there before its own writes, and the log writes past it.
  const DWORD access = mode == FileMode::Append ? FILE_APPEND_DATA : GENERIC_WRITE;
  HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                mode == FileMode::Append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    reason = platform::SystemMessage(::GetLastError());
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    reason = std::strerror(errno);
    ::CloseHandle(handle);
    return nullptr;
  }
  FilePtr file(::_fdopen(fd, "wb"));
  if (!file) {
    reason = std::strerror(errno);
    ::_close(fd);
  }
  return file;
}

namespace {

std::optional<FileIdentity> IdentityOfExisting(const std::filesystem::path& path) {
  // Folders open only with backup semantics; nothing is read or written, so no one is kept out.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = ::GetFileInformationByHandle(handle, &information) != 0;
  ::CloseHandle(handle);
  if (!known) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber,
                      (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow,
                      {}};
}

}  // namespace

std::optional<FileIdentity> IdentifyFile(const std::filesystem::path& path) {
  if (auto existing = IdentityOfExisting(path)) return existing;
  if (::GetLastError() != ERROR_FILE_NOT_FOUND) return std::nullopt;
  const std::filesystem::path folder =
      path.has_relative_path() && path.relative_path().has_parent_path() ? path.parent_path() : path.root_path() / ".";
  std::optional<FileIdentity> identity = IdentityOfExisting(folder);
  if (!identity) return std::nullopt;
  // The name as the system makes the file: without trailing dots and spaces, and found again
  // whatever the case of its letters.
  std::wstring name = path.filename().native();
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  if (!name.empty()) ::CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  identity->name = name;
  return identity;
}

bool CutBack(std::FILE* file, std::uint64_t size) {
  return ::_chsize_s(::_fileno(file), static_cast<long long>(size)) == 0;
}

std::string PathText(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return platform::Utf8FromWide(wide.c_str(), static_cast<int>(wide.size()));
}

}  // namespace kpx::records
