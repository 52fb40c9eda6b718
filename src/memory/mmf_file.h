#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "memory/native_file.h"

namespace kpx {

// A file mapped read/write into memory: every store into the view reaches the file, with no
// explicit flush; Flush puts it on the disk. The view stays valid until the object is destroyed.
class CFwMmfFile {
 public:
  CFwMmfFile() = default;
  CFwMmfFile(const CFwMmfFile&) = delete;
  CFwMmfFile& operator=(const CFwMmfFile&) = delete;
  virtual ~CFwMmfFile();

  // Opens or creates the file for this program alone, grows it with zero bytes to at least `size`
  // and maps its first `size` bytes. A longer file keeps its tail untouched. False if already open or on failure;
  // LastError() then names the file and the system's reason.
  bool Open(const std::filesystem::path& path, std::uint32_t size);

  // Unmaps the view and closes the file; the object can then be opened again.
  void Close();

  // Writes `count` bytes at the end of the open file; true only if all were written.
  bool Append(std::uint32_t count, const void* buffer);

  // Puts the view's bytes [offset, offset + count) on the disk before it returns. False with a
  // text that names the file and the system's reason.
  bool Flush(std::uint32_t offset, std::uint32_t count, std::string& fault);

  // Whether the file still backs the view: the path names it, it is long enough, and no access
  // met it cut short. False with a text that names the file and what changed.
  bool Intact(std::string& fault) const;

  std::uint8_t* View() const { return view; }
  const std::string& LastError() const { return lastError; }

 private:
  bool Fail(const char* action, const std::string& reason);

  std::uint8_t* view = nullptr;
  native::Handle fileHandle = native::kInvalidHandle;
  native::Handle mappingHandle = native::kInvalidHandle;
  bool isOpen = false;
  std::uint32_t viewSize = 0;
  std::filesystem::path filePath;
  std::string lastError;
};

}  // namespace kpx
