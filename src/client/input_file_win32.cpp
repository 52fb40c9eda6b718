/*
 * Reads an input file whole, only when it is a regular file holding exactly `size` bytes; any
 * other size goes to RefuseInputSize.
 */
#include <filesystem>
#include <fstream>
#include <system_error>

#include "client/input_file.h"

namespace kpx::client {

std::vector<std::uint8_t> ReadInput(const std::string& path, std::size_t size) {
  // One byte more than expected, so a file that grew after the size check reads `size + 1` bytes
  // here instead of being cut short unnoticed.
  std::vector<std::uint8_t> bytes(size + 1);
  // No FIFOs here: what the path names now is what the open below finds.
  std::error_code problem;
  const auto kind = std::filesystem::status(path, problem);
  if (problem) throw UsageError("cannot open " + path + ": " + problem.message());
  if (!std::filesystem::is_regular_file(kind)) throw UsageError(path + " is not a regular file");
  const std::uintmax_t held = std::filesystem::file_size(path, problem);
  if (problem) throw UsageError("cannot open " + path + ": " + problem.message());
  if (held != size) RefuseInputSize(path, held, size);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot open " + path);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got != size) RefuseInputSize(path, got, size);
  // Drops the spare byte.
  bytes.resize(size);
  return bytes;
}

}  // namespace kpx::client
