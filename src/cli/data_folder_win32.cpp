#include <windows.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "cli/data_folder.h"
#include "memory/native_file.h"
#include "platform/win32_text.h"

namespace kpx::cli {
namespace {

// The file that the installer writes beside the programs it installs (packaging/windows). It marks
// the installed copy wherever the operator chose to install it, in Program Files or not, and
// whatever the registry says; the uninstaller removes it with the programs.
constexpr wchar_t kInstalledMark[] = L"kpx-emulator-installed.txt";

bool InstalledCopy(const std::filesystem::path& programFolder) {
  std::error_code failure;
  return std::filesystem::is_regular_file(programFolder / kInstalledMark, failure);
}

}  // namespace

std::filesystem::path PerUserDataFolder(const EnvironmentLookup& environment) {
  const std::filesystem::path localAppData = environment("LOCALAPPDATA");
  if (localAppData.is_absolute()) return localAppData / "kpx-emulator";
  return {};
}

bool FolderTakesNewFiles(const std::filesystem::path& folder) {
  // Access lists decide, not the read-only attribute that _waccess reads; and a 64-bit program is
  // never redirected to a virtual store: only a file made in the folder tells. The system removes
  // it at the close, whatever happens to the program.
  const std::filesystem::path probe = folder / (L"kpx-emulator-" + std::to_wstring(::GetCurrentProcessId()) + L".tmp");
  const HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

DataFolderPlaces SystemDataFolderPlaces() {
  DataFolderPlaces places;
  places.programFolder = native::ExecutableFolder();
  places.programFolderTakesImages = !InstalledCopy(places.programFolder) && FolderTakesNewFiles(places.programFolder);
  // The wide environment: a user name outside the ANSI code page is part of the path.
  places.perUserFolder = PerUserDataFolder([](const char* name) {
    const wchar_t* value = ::_wgetenv(platform::WideFromUtf8(name).c_str());
    return std::filesystem::path(value != nullptr ? value : L"");
  });
  return places;
}

std::string DefaultDataFolderHelp() {
  return R"help(                        it, the folder of this program when it may write there
                        and the installer did not install it there (a portable
                        copy); else the user's own folder
                        %LOCALAPPDATA%\kpx-emulator, made if missing
)help";
}

}  // namespace kpx::cli
