/*
 * Keeps one device area in a mapped image file, with the header at the file's start and the data
 * after it. ReadBlock and WriteBlock move the header's readPos and writePos one byte at a time and
 * note where each block began, so that RewindRead and RewindWrite can redo it. journalEnd, held in
 * memory only, carries a slot's end from one read to the next. Writes and MarkStored widen a
 * single span of changed bytes, which SyncData flushes and clears; SyncHeader flushes the header
 * on its own.
 */
#include "memory/memory_area.h"

#include <algorithm>
#include <cstring>

namespace kpx {
namespace {

constexpr std::uint8_t kErasedByte = 0xFF;
constexpr std::uint8_t kReservedFill = 0x5A;

}  // namespace

bool MemoryArea::Open(const std::filesystem::path& path, std::uint32_t dataSize) {
  size = dataSize;
  wrap = true;
  if (!file.Open(path, dataSize + KPX_HEADER_SIZE)) {
    // Reset so that an area that failed to open reads as empty.
    size = 0;
    return false;
  }
  header = reinterpret_cast<AreaHeader*>(file.View());
  data = file.View() + KPX_HEADER_SIZE;
  journalEnd = false;
  // A header never marked initialised, such as that of a zero-filled new file, is formatted.
  if (header->initialized == 0) Format();
  return true;
}

void MemoryArea::Close() {
  file.Close();
  header = nullptr;
  data = nullptr;
  size = 0;
}

bool MemoryArea::Format() {
  ++changes;
  std::memset(data, kErasedByte, size);
  // Every data byte is marked for the next SyncData; the header is not.
  MarkStored(0, size);
  header->writePos = 0;
  header->readPos = 0;
  header->writeStart = 0;
  header->readStart = 0;
  header->writeJournal = 0;
  header->readJournal = 0;
  std::memset(header->reserved, kReservedFill, sizeof header->reserved);
  // Marked last, so that an interrupted format is redone at the next open.
  header->initialized = 1;
  journalEnd = false;
  return true;
}

bool MemoryArea::ReadBlock(std::uint8_t* destination, std::uint32_t count) {
  AreaHeader& h = *header;
  h.readStart = h.readPos;
  // After a slot's end a single read gives zeros and clears the flag; the cursor stays where the
  // slot change put it.
  if (journalEnd) {
    std::memset(destination, 0, KPX_DEFAULT_BLOCK);
    journalEnd = false;
    return true;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (h.readPos >= size) {
      // Past the end, a wrapping read gives data[0] and stops there with readPos at 1.
      if (!wrap) return false;
      h.readJournal = 0;
      destination[i] = data[0];
      h.readPos = 1;
      return true;
    }
    destination[i] = data[h.readPos];
    h.readPos += 1;
    // Unsigned on purpose: a foreign header's negative slot gives a boundary that never fires.
    const std::uint32_t boundary = static_cast<std::uint32_t>(h.readJournal + 1) * KPX_JOURNAL_SIZE;
    // For example, with readJournal 0, readPos reaching 262,400 sets journalEnd, steps to slot 14
    // and moves readPos to 3,673,600.
    if (boundary != 0 && h.readPos >= boundary) {
      journalEnd = true;
      h.readJournal = JournalBefore(h.readJournal);
      h.readPos = JournalStart(h.readJournal);
      h.readStart = h.readPos;
    }
  }
  return true;
}

bool MemoryArea::WriteBlock(std::uint32_t count, const std::uint8_t* source) {
  ++changes;
  AreaHeader& h = *header;
  h.writeStart = h.writePos;
  journalEnd = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (h.writePos >= size) {
      if (!wrap) return false;
      h.writePos = 0;
    }
    storedFrom = std::min(storedFrom, h.writePos);
    storedTo = std::max(storedTo, h.writePos + 1);
    data[h.writePos] = source[i];
    h.writePos += 1;
  }
  return true;
}

void MemoryArea::MarkStored(std::uint32_t offset, std::uint32_t count) {
  if (count == 0) return;
  storedFrom = std::min(storedFrom, offset);
  storedTo = std::max(storedTo, offset + count);
}

bool MemoryArea::SyncData(std::string& fault) {
  // The span is cleared only after a successful flush, so a flush that fails is tried again at the
  // next sync.
  if (storedFrom >= storedTo) return true;
  if (!file.Flush(KPX_HEADER_SIZE + storedFrom, storedTo - storedFrom, fault)) return false;
  storedFrom = UINT32_MAX;
  storedTo = 0;
  return true;
}

bool MemoryArea::SyncHeader(std::string& fault) { return file.Flush(0, KPX_HEADER_SIZE, fault); }

}  // namespace kpx
