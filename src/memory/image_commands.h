#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "memory/journal_file.h"
#include "memory/memory_store.h"

// The operator's commands on the memory images: load a firmware file into F, load a saved
// journal into the next slot of J, erase J, save F or J's journals to files. Each command is split
// into the file's part, which may be slow and needs no lock, and the memory's part (storing or
// copying), which the caller runs under the engine's receive lock so that it is one step between
// two frames.
namespace kpx {

inline constexpr const char* KPX_FIRMWARE_EXTENSION = ".bin";

enum class ImageStatus {
  Done,
  CannotOpen,
  ReadFailed,
  FirmwareTooLarge,  // what fitted was stored
  JournalWrongSize,
  CannotWrite,  // nothing of the file was left behind
  FileExists,   // a save never replaces a file
  NoJournal,
  TransferUnderWay,  // the controller is reading or writing the area now; `reason` names it
  NotOnDisk,         // stored, but the sync failed: `reason` names the file and the system's reason
};

enum class MessageSeverity { None, Error, Warning, Notice };

struct ImageOutcome {
  ImageStatus status = ImageStatus::Done;
  std::filesystem::path path;  // the file as opened or saved, default extension added
  std::string reason;          // the system's reason for an open or read failure
};

// The operator's message for an outcome and how grave it is; a success has none.
MessageSeverity OutcomeSeverity(const ImageOutcome& outcome);
std::string OutcomeText(const ImageOutcome& outcome);

// A name without an extension gets `extension`; one that has an extension keeps it.
std::filesystem::path WithDefaultExtension(std::filesystem::path chosen, const char* extension);

struct FirmwareFile {
  ImageOutcome outcome;
  std::vector<std::uint8_t> bytes;  // what to store from F offset 0; at most the area's size
};
FirmwareFile ReadFirmwareFile(const std::filesystem::path& chosen);
// A firmware file's content received whole (an upload): too large keeps what fits.
FirmwareFile FirmwareFromBytes(std::span<const std::uint8_t> content);
// Bytes of F beyond `bytes` keep what they held; no cursor moves.
void StoreFirmware(MemoryStore& store, std::span<const std::uint8_t> bytes);

struct JournalFile {
  ImageOutcome outcome;
  std::vector<std::uint8_t> slotImage;  // the slot as the controller would have written it
};
JournalFile ReadJournalFile(const std::filesystem::path& chosen);
// A journal file's content received whole (an upload).
JournalFile JournalFromBytes(std::span<const std::uint8_t> content);
// Writes the image into the slot that writeJournal names, as a controller's journal write
// followed by its finish would; the current area stays as it was. WriteJournalSlot is the
// writing alone, for a caller that puts it on the disk before the finish counts it.
void StoreJournal(MemoryStore& store, std::span<const std::uint8_t> slotImage);
void WriteJournalSlot(MemoryStore& store, std::span<const std::uint8_t> slotImage);

inline constexpr const char* KPX_SAVED_JOURNAL_STEM = "journal-";

// A journal slot's content as the memory holds it, copied out to be written without the lock.
struct HeldJournal {
  std::int16_t slot = 0;
  std::vector<std::uint8_t> slotImage;
};
// Every slot that holds a journal, newest first.
std::vector<HeldJournal> CopyJournals(MemoryStore& store);
// Area F whole, as it is.
std::vector<std::uint8_t> CopyFirmware(MemoryStore& store);

// What the images hold at a glance.
struct ImageSummary {
  std::uint8_t versionLow = 0xFF;  // F bytes 1 and 2
  std::uint8_t versionHigh = 0xFF;
  AreaHeader f{};
  AreaHeader j{};
  std::vector<std::int16_t> journalsNewestFirst;  // the slots that hold a journal
};
ImageSummary SummariseImages(MemoryStore& store);

struct SavedJournals {
  ImageOutcome outcome;
  std::filesystem::path folder;
  std::vector<std::filesystem::path> files;  // those written, newest first, also when a later one failed
};
// Writes each journal as a journal file in `folder`, made when missing: journal-01.jur for the
// first (the newest), journal-02.jur, ...; a name that is taken gets a number, "journal-01 (2).jur".
SavedJournals WriteJournalFiles(const std::filesystem::path& folder, std::span<const HeldJournal> journals);
// Writes one slot as a journal file; ".jur" is added to a name without an extension; a file that
// exists is refused.
ImageOutcome WriteJournalFile(const std::filesystem::path& chosen, std::span<const std::uint8_t> slotImage);
// Writes F's bytes as they are; ".bin" is added to a name without an extension; a file that exists
// is refused.
ImageOutcome WriteFirmwareFile(const std::filesystem::path& chosen, std::span<const std::uint8_t> bytes);

}  // namespace kpx
