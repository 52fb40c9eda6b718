/*
 * Gives each test a private, randomly named folder under the system temporary directory, removed
 * with all its content when the TempDir goes, plus helpers for whole files as bytes and
 * position-marked data.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kpx::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // A name already taken makes create_directory return false and another random name is drawn;
    // after about a hundred clashes the run stops.
    for (int attempt = 0;; ++attempt) {
      path = std::filesystem::temp_directory_path() / ("kpx-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(path)) break;
      if (attempt > 100) std::abort();
    }
  }
  ~TempDir() {
    // The error_code form of remove_all keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path / name; }

  std::filesystem::path path;
};

inline std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Bytes whose value tells their position, so that any misplaced copy shows.
inline std::vector<std::uint8_t> PatternBytes(std::size_t count, std::uint32_t seed = 0) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The i >> 8 term keeps bytes 256 apart distinct: 256 * 7 = 1792 is a multiple of 256, so byte
    // 256 would repeat byte 0's value 0, but with the term it is 1.
    bytes[i] = static_cast<std::uint8_t>((i * 7 + seed + (i >> 8)) & 0xFF);
  }
  return bytes;
}

}  // namespace kpx::test
