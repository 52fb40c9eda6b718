#pragma once

#include <filesystem>
#include <functional>
#include <string>

// What the system says about the places the image files may live in when no --data-dir names
// their folder: one backend file per platform.
namespace kpx::cli {

// An environment variable's value, empty when it is unset.
using EnvironmentLookup = std::function<std::filesystem::path(const char* name)>;

// The user's own folder for the images, whether it exists yet or not: $XDG_DATA_HOME/kpx-emulator,
// or ~/.local/share/kpx-emulator without it, on Linux; %LOCALAPPDATA%\kpx-emulator on Windows. A
// relative value is passed over, as the desktop's rules say, since it would name a different
// folder in every working directory. Empty when the environment names no such folder.
std::filesystem::path PerUserDataFolder(const EnvironmentLookup& environment);

// Whether the current user may make files in `folder` (missing: no).
bool FolderTakesNewFiles(const std::filesystem::path& folder);

struct DataFolderPlaces {
  std::filesystem::path programFolder;
  // A portable copy keeps its images beside itself, as long as its folder takes them. On Linux the
  // folder that the build installs the programs into never does, even for root, who may write to
  // /usr/bin: a package's folder is no place for a user's data, and removing the package would
  // leave the images behind there. On Windows the same holds for the folder that the installer
  // installs into, which an administrator may write to: a file the installer leaves there marks it.
  bool programFolderTakesImages = false;
  std::filesystem::path perUserFolder;  // empty: the environment names none
};

DataFolderPlaces SystemDataFolderPlaces();

// The lines of --help, under --data-dir, that tell where the images live without it.
std::string DefaultDataFolderHelp();

}  // namespace kpx::cli
