#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kpx::test {

// A file system of 64 KiB under `folder` with only `free` bytes left, to fill; `mounted` false
// where mounting is refused (it needs root).
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::size_t free) : path(folder / "small-disk") {
    std::filesystem::create_directories(path);
    mounted = std::system(("mount -t tmpfs -o size=64k kpx-test " + path.string() + " 2>/dev/null").c_str()) == 0;
    if (mounted) std::ofstream(path / "filler", std::ios::binary) << std::string(64 * 1'024 - free, 'x');
  }
  ~SmallDisk() {
    if (mounted) {
      [[maybe_unused]] const int ignored = std::system(("umount " + path.string()).c_str());
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  std::filesystem::path path;
  bool mounted = false;
};

}  // namespace kpx::test
