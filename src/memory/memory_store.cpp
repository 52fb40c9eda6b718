/*
 * Keeps the device memory as three file-backed areas, F, J and U, opened together or not at all,
 * and tracks which one the block commands act on. The Start methods pick the current area and set
 * its header's cursors. FinishWrite or FinishJ then closes a journal and moves J's write slot
 * round its ring. The list of slots holding a journal is cached against J's change count and write
 * slot.
 */
#include "memory/memory_store.h"

#include "memory/journal_file.h"

namespace kpx {
namespace {

// On failure the area is destroyed and only its error text survives in `error`.
std::unique_ptr<MemoryArea> OpenArea(const std::filesystem::path& path, std::uint32_t size, std::string& error) {
  auto area = std::make_unique<MemoryArea>();
  if (!area->Open(path, size)) {
    error = area->LastError();
    return nullptr;
  }
  return area;
}

}  // namespace

bool MemoryStore::Open(const std::filesystem::path& folder) {
  if (areaF) return false;
  lastError.clear();
  areaF = OpenArea(folder / KPX_FILE_F, KPX_AREA_F_SIZE, lastError);
  // Each later file is opened only if the one before it opened, so lastError keeps the first
  // failure and Close below releases only what did open.
  if (areaF) areaJ = OpenArea(folder / KPX_FILE_J, KPX_AREA_J_SIZE, lastError);
  if (areaJ) areaU = OpenArea(folder / KPX_FILE_U, KPX_AREA_U_SIZE, lastError);
  if (!areaU) {
    Close();
    return false;
  }
  current = AreaId::J;
  return true;
}

bool MemoryStore::Intact(std::string& fault) const {
  for (const auto* area : {&areaF, &areaJ, &areaU}) {
    // Closed areas count as intact, and the scan stops at the first faulty one, so `fault` names
    // only that file.
    if (*area && !(*area)->Intact(fault)) return false;
  }
  return true;
}

void MemoryStore::Close() {
  for (auto* area : {&areaF, &areaJ, &areaU}) {
    if (*area) {
      (*area)->Close();
      area->reset();
    }
  }
}

MemoryArea& MemoryStore::Area(AreaId id) {
  switch (id) {
    case AreaId::F: return *areaF;
    case AreaId::U: return *areaU;
    case AreaId::J: break;
  }
  // J and any value outside the three land here.
  return *areaJ;
}

void MemoryStore::StartF() {
  current = AreaId::F;
  AreaHeader& h = *areaF->header;
  h.readPos = 0;
  h.writePos = 0;
  h.readStart = h.readPos;
  h.writeStart = h.writePos;
  h.writeJournal = 0;
  h.readJournal = 0;
}

void MemoryStore::StartJ() {
  current = AreaId::J;
  RewindJ();
}

void MemoryStore::RewindJ() {
  // A fresh start reads the newest journal from its first block, even when the last reading
  // stopped between a slot's end and its zero block.
  areaJ->journalEnd = false;
  AreaHeader& h = *areaJ->header;
  // Reading starts from the slot before the write slot, which is the newest finished journal.
  h.readJournal = JournalBefore(h.writeJournal);
  h.readPos = JournalStart(h.readJournal);
  h.readStart = h.readPos;
  h.writePos = JournalStart(h.writeJournal);
  h.writeStart = h.writePos;
}

void MemoryStore::StartU(std::uint8_t block) {
  current = AreaId::U;
  AreaHeader& h = *areaU->header;
  h.readPos = static_cast<std::uint32_t>(block) * KPX_UBLOCK_SIZE;
  h.writePos = h.readPos;
  h.readStart = h.readPos;
  h.writeStart = h.writePos;
  h.writeJournal = 0;
  h.readJournal = 0;
}

namespace {

void FinishJournal(MemoryArea& area) {
  AreaHeader& h = *area.header;
  // Example: finishing the last slot, KPX_JOURNAL_COUNT - 1, wraps to slot 0 and puts writePos
  // back at the area's start. Any other slot keeps writePos where the last write left it.
  h.writeJournal = static_cast<std::int16_t>(h.writeJournal + 1);
  if (h.writeJournal >= KPX_JOURNAL_COUNT) {
    h.writeJournal = 0;
    h.writePos = 0;
  }
  h.readJournal = JournalBefore(h.writeJournal);
  area.journalEnd = false;
}

}  // namespace

bool MemoryStore::FinishWrite() {
  // Acts on whatever area is current, F and U included, and always reports success.
  FinishJournal(Current());
  return true;
}

void MemoryStore::FinishJ() { FinishJournal(*areaJ); }

bool MemoryStore::EraseJ() { return areaJ->Format(); }

const std::vector<std::int16_t>& MemoryStore::JournalsNewestFirst() {
  const MemoryArea& area = *areaJ;
  const std::int16_t writeJournal = area.header->writeJournal;
  // The list is rebuilt when J's change count or write slot differs from the cached pair. The
  // returned reference stays valid until the next rebuild.
  if (!knownJournals || knownJournals->changes != area.Changes() || knownJournals->writeJournal != writeJournal) {
    knownJournals = KnownJournals{area.Changes(), writeJournal, {}};
    for (const std::int16_t slot : SlotsNewestFirst(writeJournal)) {
      if (SlotHoldsJournal({area.data + JournalStart(slot), KPX_JOURNAL_SIZE}))
        knownJournals->newestFirst.push_back(slot);
    }
  }
  return knownJournals->newestFirst;
}

}  // namespace kpx
