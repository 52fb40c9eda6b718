/*
 * Maps an image file into memory through the platform calls. Open makes the file this program's
 * alone, grows it with real zero bytes, fills its holes and maps it. Any failing step goes through
 * Fail, which records the file and the reason and closes everything. Flush pushes a byte range to
 * the disk, and Intact checks that the file still backs the view. Both count a closed object as
 * fine.
 */
#include "memory/mmf_file.h"

#include <vector>

namespace kpx {

CFwMmfFile::~CFwMmfFile() { Close(); }

void CFwMmfFile::Close() {
  // Every step below passes over what was never opened, so Close also works after a failed Open
  // and when called twice.
  isOpen = false;
  native::Unmap(view, viewSize, mappingHandle);
  view = nullptr;
  viewSize = 0;
  mappingHandle = native::kInvalidHandle;
  native::CloseFile(fileHandle);
  fileHandle = native::kInvalidHandle;
}

bool CFwMmfFile::Fail(const char* action, const std::string& reason) {
  // Example: the action "A" on path p with reason r gives "A 'p': r".
  lastError = std::string(action) + " '" + filePath.string() + "': " + reason;
  Close();
  return false;
}

bool CFwMmfFile::Open(const std::filesystem::path& path, std::uint32_t size) {
  if (isOpen) return false;
  filePath = path;
  lastError.clear();
  view = nullptr;

  native::MakeWritable(path);
  std::string reason;
  fileHandle = native::OpenOrCreate(path, reason);
  if (fileHandle == native::kInvalidHandle) {
    return Fail("Невозможно открыть файл образа памяти", reason);
  }

  // Two emulators writing the same image would corrupt its cursors.
  if (!native::LockExclusive(fileHandle, reason)) return Fail("Невозможно открыть файл образа памяти", reason);

  std::uint64_t length = 0;
  if (!native::FileLength(fileHandle, length, reason)) {
    return Fail("Невозможно узнать размер файла образа памяти", reason);
  }
  // A short file must really grow: mapping past its end would turn the first access there into
  // a crash instead of an error reported here.
  if (length < size) {
    const std::vector<std::uint8_t> zeros(size - length, 0);
    // Example: a 100-byte file opened with size 4096 gets 3996 zero bytes. Append has already set
    // lastError itself, so this path closes without Fail.
    if (!Append(static_cast<std::uint32_t>(zeros.size()), zeros.data())) {
      Close();
      return false;
    }
  }

  if (!native::AllocateWhole(fileHandle, size, reason)) {
    return Fail("Невозможно увеличить файл образа памяти", reason);
  }

  view = native::MapReadWrite(fileHandle, size, mappingHandle, reason);
  if (view == nullptr) {
    return Fail("Невозможно отобразить в память файл образа памяти", reason);
  }
  // viewSize is kept for Unmap and for the length check in Intact.
  viewSize = size;
  isOpen = true;
  return true;
}

bool CFwMmfFile::Flush(std::uint32_t offset, std::uint32_t count, std::string& fault) {
  // A closed object or an empty range succeeds without touching the disk.
  if (!isOpen || count == 0) return true;
  std::string reason;
  if (native::FlushView(view, offset, count, fileHandle, reason)) return true;
  fault = "Невозможно записать на диск файл образа памяти '" + filePath.string() + "': " + reason;
  return false;
}

bool CFwMmfFile::Intact(std::string& fault) const {
  if (!isOpen) return true;
  std::string reason;
  // A fault met by an access is reported first, before the path and length check runs.
  if (native::ViewFaulted(view)) {
    reason = "файл укорочен другой программой";
  } else if (native::StillBacksPath(fileHandle, filePath, viewSize, reason)) {
    return true;
  }
  fault = "Файл образа памяти '" + filePath.string() + "': " + reason;
  return false;
}

bool CFwMmfFile::Append(std::uint32_t count, const void* buffer) {
  // This tests the handle, not isOpen, because Open appends before the view exists.
  if (fileHandle == native::kInvalidHandle) return false;
  std::string reason;
  if (!native::AppendToFile(fileHandle, buffer, count, reason)) {
    lastError = "Невозможно увеличить файл образа памяти '" + filePath.string() + "': " + reason;
    return false;
  }
  return true;
}

}  // namespace kpx
