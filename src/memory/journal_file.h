#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "memory/geometry.h"

// A journal file (.jur) holds one journal slot as the operator's tools keep it: the head of 13
// blocks as it stands in the slot, then the slot's 4,087 records in reverse order. Header-only, so
// that kpxctl, which knows no memory images, writes and reads the same files.
namespace kpx {

inline constexpr std::uint32_t KPX_JOURNAL_HEAD_SIZE = 13 * KPX_DEFAULT_BLOCK;
inline constexpr const char* KPX_JOURNAL_EXTENSION = ".jur";

// The slot image of a journal file, or the journal file of a slot image: reversing the records is
// its own inverse, so one call serves both ways. `journal` holds KPX_JOURNAL_SIZE bytes.
inline std::vector<std::uint8_t> SwapJournalRecordOrder(std::span<const std::uint8_t> journal) {
  std::vector<std::uint8_t> swapped(KPX_JOURNAL_SIZE);
  std::memcpy(swapped.data(), journal.data(), KPX_JOURNAL_HEAD_SIZE);
  constexpr std::uint32_t kBlocks = KPX_JOURNAL_SIZE / KPX_DEFAULT_BLOCK;
  constexpr std::uint32_t kHeadBlocks = KPX_JOURNAL_HEAD_SIZE / KPX_DEFAULT_BLOCK;
  for (std::uint32_t k = 0; k < kBlocks - kHeadBlocks; ++k) {
    std::memcpy(swapped.data() + (kHeadBlocks + k) * KPX_DEFAULT_BLOCK,
                journal.data() + (kBlocks - 1 - k) * KPX_DEFAULT_BLOCK, KPX_DEFAULT_BLOCK);
  }
  return swapped;
}

// A slot holds a journal unless it is erased: every byte 0xFF, as the erase leaves it. The status
// asks this of every slot under the receive lock, ten times a second in a window and as often as
// a control client polls: the bytes are taken a block at a time, with no test per byte, which the
// compiler makes wide.
inline bool SlotHoldsJournal(std::span<const std::uint8_t> slot) {
  constexpr std::size_t kBlock = 4096;
  for (std::size_t start = 0; start < slot.size(); start += kBlock) {
    const std::size_t end = std::min(slot.size(), start + kBlock);
    std::uint8_t all = 0xFF;
    for (std::size_t i = start; i < end; ++i) all &= slot[i];
    if (all != 0xFF) return true;
  }
  return false;
}

// Every slot in the order the ring wrote them, newest first: the slot before writeJournal, then
// backwards round the ring.
inline std::vector<std::int16_t> SlotsNewestFirst(std::int16_t writeJournal) {
  std::vector<std::int16_t> order;
  for (std::int16_t back = 1; back <= KPX_JOURNAL_COUNT; ++back) {
    order.push_back(
        static_cast<std::int16_t>(((writeJournal - back) % KPX_JOURNAL_COUNT + KPX_JOURNAL_COUNT) % KPX_JOURNAL_COUNT));
  }
  return order;
}

}  // namespace kpx
