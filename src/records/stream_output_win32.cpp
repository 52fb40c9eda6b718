#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/win32_text.h"
#include "records/stream_output.h"

namespace kpx::records {
namespace {

// The log is UTF-8; a console shows bytes in its own code page, so it is given the text itself.
bool WriteToConsole(HANDLE console, std::string_view text) {
  const std::wstring wide = platform::WideFromUtf8(text);
  // Older consoles refuse large writes outright.
  constexpr std::size_t kConsoleChunk = 8'192;
  for (std::size_t done = 0; done < wide.size();) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min(kConsoleChunk, wide.size() - done));
    if (!::WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr)) return false;
    done += written;
  }
  return true;
}

}  // namespace

// Windows pipes cannot be asked whether a write would block: the writer thread waits on a reader
// that stopped reading until it reads again or goes, when the write fails.
bool WriteToStream(std::FILE* stream, std::string_view text, const std::function<bool()>& /*stopping*/,
                   std::string& reason) {
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (::GetConsoleMode(file, &mode)) {
    if (WriteToConsole(file, text)) return true;
    reason = platform::SystemMessage(::GetLastError());
    return false;
  }
  for (std::size_t done = 0; done < text.size();) {
    DWORD written = 0;
    if (!::WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr)) {
      reason = platform::SystemMessage(::GetLastError());
      return false;
    }
    done += written;
  }
  return true;
}

// A file on a disk takes a write whole or refuses it whole, and the text goes to it in one write:
// a refused text leaves no part of a line behind.
bool WriteLinesToStream(std::FILE* stream, std::string_view text, const std::function<bool()>& stopping,
                        std::string& reason) {
  return WriteToStream(stream, text, stopping, reason);
}

// Windows has no system journal that reads a program's standard output.
bool StreamIsJournal(std::FILE*) { return false; }

}  // namespace kpx::records
