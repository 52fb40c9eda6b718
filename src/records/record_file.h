#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kpx::records {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class FileMode { Append, Replace };

// Opens a file to write a record into: appended to (every write lands at the end, whoever else
// writes there) or made anew. Others may read it meanwhile. Null with the system's reason; never
// waits, so that a FIFO that no program reads from is refused instead of holding the program.
FilePtr OpenRecordFile(const std::filesystem::path& path, FileMode mode, std::string& reason);

enum class NewFile { Written, Exists, Failed };
// Writes `bytes` as a file at `path` that did not exist: to a temporary name in the same folder,
// flushed to the disk, then renamed into place unless `path` exists by then, be it a file or a
// link, even one to nothing. A reader never finds the file half-written (a full disk leaves
// nothing behind), and nothing is ever overwritten. Failed with the system's reason in `reason`.
NewFile WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string& reason);

// What tells one file from another whatever names it: the file itself where it exists (its device
// and inode, its volume and file index), else the folder that it would be made in and its name
// there.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::filesystem::path name;  // empty: the file exists
  bool operator==(const FileIdentity&) const = default;
};

// The file that opening `path` to write would reach, through links as the system follows them.
// Empty where there is none that could be opened (a missing folder, one that cannot be looked
// into): the open then fails and tells why.
std::optional<FileIdentity> IdentifyFile(const std::filesystem::path& path);

// Cuts the file back to its first `size` bytes; false where it cannot be.
bool CutBack(std::FILE* file, std::uint64_t size);

// The path as UTF-8, the encoding of every text that the program shows or logs.
std::string PathText(const std::filesystem::path& path);

}  // namespace kpx::records
