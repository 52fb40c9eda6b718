/*
 * Gives the record-file operations their Windows form, working on wide paths and system handles. A
 * record file is opened with CreateFileW and handed to the C library as a FILE stream, so the
 * writers above it use the same stream type as on POSIX. A file that exists is identified by its
 * volume serial and file index. A file that does not exist is identified by its folder's identity
 * and the name as the system would store it. A new file is written under a temporary name of its
 * own and flushed, then moved into place by a move that refuses a name that already exists.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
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
  // Sharing read and delete lets others read or remove the file while it is being written. Append
  // opens an existing file or makes one; Replace always leaves an empty file.
  HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                mode == FileMode::Append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    reason = platform::SystemMessage(::GetLastError());
    return nullptr;
  }
  // The handle becomes a C runtime descriptor and then a stream. Until the descriptor exists, the
  // handle is still ours to close; after that, closing the descriptor closes the handle too.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    reason = std::strerror(errno);
    ::CloseHandle(handle);
    return nullptr;
  }
  // Binary mode, so the runtime does no newline translation on what the log writes.
  FilePtr file(::_fdopen(fd, "wb"));
  if (!file) {
    reason = std::strerror(errno);
    ::_close(fd);
  }
  return file;
}

namespace {

// When the open fails, it leaves the system's last error in place for IdentifyFile to read next.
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
  // The two 32-bit halves of the index join high half first: high 1 and low 2 give 4294967298.
  return FileIdentity{information.dwVolumeSerialNumber,
                      (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow,
                      {}};
}

}  // namespace

std::optional<FileIdentity> IdentifyFile(const std::filesystem::path& path) {
  if (auto existing = IdentityOfExisting(path)) return existing;
  // Only a missing file is looked up through its folder. Any other failure, such as a missing
  // folder reported as path not found or refused access, gives no identity.
  if (::GetLastError() != ERROR_FILE_NOT_FOUND) return std::nullopt;
  // A name without a folder is looked up in the current folder: "log.txt" gives ".", "C:\log.txt"
  // gives "C:\.", and "dir\log.txt" gives "dir".
  const std::filesystem::path folder =
      path.has_relative_path() && path.relative_path().has_parent_path() ? path.parent_path() : path.root_path() / ".";
  std::optional<FileIdentity> identity = IdentityOfExisting(folder);
  if (!identity) return std::nullopt;
  // The name as the system makes the file: without trailing dots and spaces, and found again
  // whatever the case of its letters.
  std::wstring name = path.filename().native();
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  // Upper-casing makes names that differ only in case compare equal: "Log.txt." and "LOG.TXT" both
  // become "LOG.TXT".
  if (!name.empty()) ::CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  identity->name = name;
  return identity;
}

// _chsize_s takes a 64-bit size, so files beyond the range of a long can be cut as well.
bool CutBack(std::FILE* file, std::uint64_t size) {
  return ::_chsize_s(::_fileno(file), static_cast<long long>(size)) == 0;
}

std::string PathText(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return platform::Utf8FromWide(wide.c_str(), static_cast<int>(wide.size()));
}

namespace {

// The system's message for the calling thread's last error.
std::string LastErrorText() {
  const DWORD code = ::GetLastError();
  std::string message = platform::SystemMessage(code);
  // An empty system message gives way to the bare code, so a reason is never empty: code 5 with no
  // message reads "error 5".
  return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace

NewFile WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string& reason) {
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  // A name already taken, by another writer or by a leftover temporary file, moves on to the next
  // serial number. Any other failure ends the write.
  while (file == INVALID_HANDLE_VALUE) {
    temporary = path;
    temporary.replace_filename(L"." + path.filename().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) +
                               L"." + std::to_wstring(serial.fetch_add(1)) + L".tmp");
    // CREATE_NEW fails on an existing name, and a share mode of 0 keeps others from opening the
    // temporary file while it is written.
    file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      reason = LastErrorText();
      return NewFile::Failed;
    }
  }
  bool written = true;
  while (written && !bytes.empty()) {
    DWORD done = 0;
    // WriteFile takes a DWORD count, so bytes go at most 1 MiB at a time: 3 MiB takes three
    // writes.
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    // A short write counts as a failure and ends the loop, even though the span still advances by
    // what was done.
    written = ::WriteFile(file, bytes.data(), piece, &done, nullptr) && done == piece;
    if (!written) reason = LastErrorText();
    bytes = bytes.subspan(done);
  }
  if (written && !::FlushFileBuffers(file)) {
    reason = LastErrorText();
    written = false;
  }
  ::CloseHandle(file);
  // Without MOVEFILE_REPLACE_EXISTING the move refuses a name that exists.
  if (written && ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return NewFile::Written;
  // The move's error is read before LastErrorText and DeleteFileW can replace it. When writing
  // already failed, no move was tried and the reason set at that point stays.
  const DWORD moveError = written ? ::GetLastError() : ERROR_SUCCESS;
  if (written) reason = LastErrorText();
  ::DeleteFileW(temporary.c_str());
  // A taken name is reported as either code; it then counts as Exists, not as a failure, and the
  // temporary file is already deleted.
  if (moveError == ERROR_ALREADY_EXISTS || moveError == ERROR_FILE_EXISTS) return NewFile::Exists;
  return NewFile::Failed;
}

}  // namespace kpx::records
