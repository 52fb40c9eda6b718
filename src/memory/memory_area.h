#pragma once

#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>

#include "memory/geometry.h"
#include "memory/mmf_file.h"

namespace kpx {

// Journal slots go round: the slot before 0 is 14. The step is taken in the header's 16 bits,
// so a foreign -32768 steps to 32767, which later accesses wrap like any other far cursor.
inline std::int16_t JournalBefore(std::int16_t journal) {
  const auto previous = static_cast<std::int16_t>(journal - 1);
  return previous < 0 ? static_cast<std::int16_t>(KPX_JOURNAL_COUNT - 1) : previous;
}

// Unsigned on purpose: a slot index from a foreign header must wrap, never overflow.
inline std::uint32_t JournalStart(std::int16_t journal) {
  return static_cast<std::uint32_t>(journal) * KPX_JOURNAL_SIZE;
}

// The image files are read and written in place through the mapping, so the header struct is
// the file format itself: little-endian and without padding.
static_assert(std::endian::native == std::endian::little, "image files are little-endian");

struct AreaHeader {
  std::uint32_t initialized;  // 0: never formatted
  std::uint32_t readPos;
  std::uint32_t writePos;
  std::uint32_t readStart;
  std::uint32_t writeStart;
  std::int16_t readJournal;
  std::int16_t writeJournal;
  std::uint8_t reserved[72];
};
static_assert(sizeof(AreaHeader) == KPX_HEADER_SIZE);

// One memory area of the device on its mapped image file. Cursors and journal indexes live in
// the mapped header, so they persist across restarts; journalEnd lives in memory only.
//
// Not thread-safe: callers serialise every use (the engine holds its receive lock).
class MemoryArea {
 public:
  // Maps the backing file, formatting it when its header was never initialised. False when the
  // file cannot be used; LastError() says why.
  bool Open(const std::filesystem::path& path, std::uint32_t dataSize);
  void Close();

  bool Format();

  // Reads up to `count` (1 … 64) bytes at readPos into a 64-byte destination. After a journal
  // slot ends, the next read yields 64 zero bytes instead. A read that wraps at the end of the
  // area ends after the byte from offset 0 and leaves the rest of the destination untouched.
  bool ReadBlock(std::uint8_t* destination, std::uint32_t count);
  bool WriteBlock(std::uint32_t count, const std::uint8_t* source);
  // Data bytes [offset, offset + count) were stored through `data` directly.
  void MarkStored(std::uint32_t offset, std::uint32_t count);

  // What was stored since the last sync goes on the disk before these return: the data, then the
  // header, each a call of its own, so that a header that counts a journal is never on the disk
  // before the journal is. False, with the file and the system's reason in `fault`.
  bool SyncData(std::string& fault);
  bool SyncHeader(std::string& fault);
  bool Sync(std::string& fault) { return SyncData(fault) && SyncHeader(fault); }

  // How many times the data was written or formatted since the area was opened: what was read of
  // it stands as long as this does.
  std::uint64_t Changes() const { return changes; }

  void RewindRead() { header->readPos = header->readStart; }
  void RewindWrite() { header->writePos = header->writeStart; }

  const std::string& LastError() const { return file.LastError(); }
  // Whether the image file still backs the area; see CFwMmfFile::Intact.
  bool Intact(std::string& fault) const { return file.Intact(fault); }

  AreaHeader* header = nullptr;
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  // A cursor at the end of the data goes back to offset 0 at the next access.
  bool wrap = true;
  bool journalEnd = false;

 private:
  CFwMmfFile file;
  std::uint64_t changes = 0;
  // The data bytes stored since the last sync, as one span; empty when storedFrom >= storedTo.
  std::uint32_t storedFrom = UINT32_MAX;
  std::uint32_t storedTo = 0;
};

}  // namespace kpx
