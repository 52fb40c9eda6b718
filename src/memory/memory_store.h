#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_area.h"

namespace kpx {

enum class AreaId : int { F = 0, J = 1, U = 2 };

// When what the device stores is put on the disk (see the device).
enum class SyncMode {
  Acknowledged,  // before a journal's finish, a U block's last write and an operator's change are told done
  EveryWrite,    // before every write is acknowledged, besides
  Off,           // never: the system writes the pages when it will
};

inline constexpr const char* KPX_FILE_F = "KPX_memf.bin";
inline constexpr const char* KPX_FILE_J = "KPX_memj.bin";
inline constexpr const char* KPX_FILE_U = "KPX_memu.bin";

// The device memory: areas F (firmware), J (a ring of 15 journals) and U (four blocks), each on
// its own image file, and the area that the block commands act on.
//
// Threading: no lock of its own. Every user must hold the engine's receive lock, so that frame
// execution on the reader thread and the operator's commands never interleave.
class MemoryStore {
 public:
  MemoryStore() = default;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;
  ~MemoryStore() { Close(); }

  // Opens the three image files in `folder` in the order F, J, U, creating and formatting
  // missing ones, and makes J current. The store works with all three or not at all: on any
  // failure nothing stays open and LastError() names the file and the system's reason.
  bool Open(const std::filesystem::path& folder);
  void Close();

  void StartF();
  void StartJ();
  // J's cursors as StartJ leaves them, and J's journal finished as FinishWrite finishes it,
  // whichever area is current: an operator's load of a journal makes no area current.
  void RewindJ();
  void FinishJ();
  // The block number is not checked: a position beyond the area wraps at the next access.
  void StartU(std::uint8_t block);
  bool FinishWrite();
  // Formats J whatever area is current; F, U and the current area stay as they are.
  bool EraseJ();

  MemoryArea& Current() { return Area(current); }
  AreaId CurrentId() const { return current; }
  MemoryArea& AreaF() { return *areaF; }
  MemoryArea& AreaJ() { return *areaJ; }
  MemoryArea& AreaU() { return *areaU; }
  MemoryArea& Area(AreaId id);

  // The slots of J that hold a journal, newest first. Telling means reading the whole of J, which
  // a status shown ten times a second or polled by a test suite asks for again and again: the
  // answer is kept until J is written or erased.
  const std::vector<std::int16_t>& JournalsNewestFirst();

  const std::string& LastError() const { return lastError; }
  // Whether all three image files still back their areas; the first that does not is named in
  // `fault`. Needs no lock: it looks at the files, not at the memory.
  bool Intact(std::string& fault) const;

 private:
  std::unique_ptr<MemoryArea> areaF;
  std::unique_ptr<MemoryArea> areaJ;
  std::unique_ptr<MemoryArea> areaU;
  AreaId current = AreaId::J;
  std::string lastError;
  struct KnownJournals {
    std::uint64_t changes;
    std::int16_t writeJournal;
    std::vector<std::int16_t> newestFirst;
  };
  std::optional<KnownJournals> knownJournals;
};

}  // namespace kpx
