#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace kpx::records {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class FileMode { Append, Replace };

// Opens a file to write a record into: appended to (every write lands at the end, whoever else
// writes there) or made anew. Others may read it meanwhile. Null with the system's reason.
FilePtr OpenRecordFile(const std::filesystem::path& path, FileMode mode, std::string& reason);

// Cuts the file back to its first `size` bytes; false where it cannot be.
bool CutBack(std::FILE* file, std::uint64_t size);

// The path as UTF-8, the encoding of every text that the program shows or logs.
std::string PathText(const std::filesystem::path& path);

}  // namespace kpx::records
