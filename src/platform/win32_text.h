#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// Texts from the Win32 interfaces in UTF-8, the encoding of every text of the log and the
// console: the ANSI code page's bytes (Cyrillic on a Russian system) would not read as such.
namespace kpx::platform {

inline std::string Utf8FromWide(const wchar_t* text, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string converted(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, converted.data(), size, nullptr, nullptr);
  return converted;
}

// The wide text that the W functions take, from the program's UTF-8.
inline std::wstring WideFromUtf8(std::string_view text) {
  const auto length = static_cast<int>(text.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring converted(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, converted.data(), size);
  return converted;
}

// The system's message for an error code in the system's default language, or failing that in
// any it has; without its trailing line breaks; empty when the system has none.
inline std::string SystemMessage(DWORD error) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* text = nullptr;
  DWORD length =
      ::FormatMessageW(flags, nullptr, error, LANG_SYSTEM_DEFAULT, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0) length = ::FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? Utf8FromWide(text, static_cast<int>(length)) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

}  // namespace kpx::platform
