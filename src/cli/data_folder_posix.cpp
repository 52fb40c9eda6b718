/*
 * POSIX answers to where the image files may live: the per-user folder taken from the XDG and HOME
 * variables, whether a folder takes new files, and whether the program's own folder may hold
 * images. SystemDataFolderPlaces gathers these for the running process, ruling out the folder the
 * build installs programs into, and DefaultDataFolderHelp writes that same install folder into the
 * help text.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "cli/data_folder.h"
#include "memory/native_file.h"

namespace kpx::cli {

// XDG_DATA_HOME wins only when absolute: with it unset or relative, such as "data", and
// HOME=/home/a, the result is /home/a/.local/share/kpx-emulator.
std::filesystem::path PerUserDataFolder(const EnvironmentLookup& environment) {
  const std::filesystem::path dataHome = environment("XDG_DATA_HOME");
  if (dataHome.is_absolute()) return dataHome / "kpx-emulator";
  const std::filesystem::path home = environment("HOME");
  if (home.is_absolute()) return home / ".local" / "share" / "kpx-emulator";
  return {};
}

bool FolderTakesNewFiles(const std::filesystem::path& folder) {
  std::error_code failure;
  // The error_code form turns a failing stat into false instead of a throw; access checks write
  // permission with the real user and group IDs.
  return std::filesystem::is_directory(folder, failure) && ::access(folder.c_str(), W_OK) == 0;
}

DataFolderPlaces SystemDataFolderPlaces() {
  DataFolderPlaces places;
  places.programFolder = native::ExecutableFolder();
  std::error_code failure;
  // With the error_code form, a missing or unreadable path on either side gives false, so the copy
  // counts as not installed.
  const bool installed = std::filesystem::equivalent(places.programFolder, KPX_INSTALLED_PROGRAM_FOLDER, failure);
  places.programFolderTakesImages = !installed && FolderTakesNewFiles(places.programFolder);
  places.perUserFolder = PerUserDataFolder([](const char* name) {
    const char* value = std::getenv(name);
    // An unset variable becomes the empty path that the lookup promises.
    return std::filesystem::path(value != nullptr ? value : "");
  });
  return places;
}

std::string DefaultDataFolderHelp() {
  return std::string(R"help(                        it, the folder of this program when it may write there
                        (a portable copy) and it is not )help") +
         KPX_INSTALLED_PROGRAM_FOLDER + R"help(, where the
                        programs are installed; else the user's own folder
                        $XDG_DATA_HOME/kpx-emulator (by default
                        ~/.local/share/kpx-emulator), made if missing
)help";
}

}  // namespace kpx::cli
