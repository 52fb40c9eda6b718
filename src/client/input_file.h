#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kpx::client {

// What the command line names cannot be used: a word that is not what its place takes, or an
// input file that is not what the command sends. Refused before anything goes on the line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's bytes, from a regular file of `size` bytes only: a device or a pipe may never end,
// and a file of the wrong size is refused before it is read. One byte more than `size` is read,
// so that a file grown since its size was taken is refused too. UsageError otherwise.
std::vector<std::uint8_t> ReadInput(const std::string& path, std::size_t size);

// Refuses a file that holds `held` bytes where `size` are wanted.
[[noreturn]] inline void RefuseInputSize(const std::string& path, std::uintmax_t held, std::size_t size) {
  throw UsageError(path + " holds " + std::to_string(held) + " bytes, not " + std::to_string(size));
}

}  // namespace kpx::client
