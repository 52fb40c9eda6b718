#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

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

bool CutBack(std::FILE* file, std::uint64_t size) {
  return ::_chsize_s(::_fileno(file), static_cast<long long>(size)) == 0;
}

std::string PathText(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return platform::Utf8FromWide(wide.c_str(), static_cast<int>(wide.size()));
}

}  // namespace kpx::records
