#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "memory/journal_file.h"
#include "memory/memory_store.h"

// The operator's commands on the memory images: load a firmware file into F, load a saved
// journal into the next slot of J, erase J. Each command is split into reading its file, which
// may be slow and needs no lock, and storing, which the caller runs under the engine's receive
// lock so that the change lands as one step between two frames.
namespace kpx {

inline constexpr const char* KPX_FIRMWARE_EXTENSION = ".bin";

enum class ImageStatus {
  Done,
  CannotOpen,
  ReadFailed,
  FirmwareTooLarge,  // what fitted was stored
  JournalWrongSize,
};

enum class MessageSeverity { None, Error, Warning, Notice };

struct ImageOutcome {
  ImageStatus status = ImageStatus::Done;
  std::filesystem::path path;  // the file as opened, default extension added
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
// Bytes of F beyond `bytes` keep what they held; no cursor moves.
void StoreFirmware(MemoryStore& store, std::span<const std::uint8_t> bytes);

struct JournalFile {
  ImageOutcome outcome;
  std::vector<std::uint8_t> slotImage;  // the slot as the controller would have written it
};
JournalFile ReadJournalFile(const std::filesystem::path& chosen);
// Writes the image into the slot that writeJournal names, as a controller's journal write
// followed by its finish would; J becomes the current area.
void StoreJournal(MemoryStore& store, std::span<const std::uint8_t> slotImage);

}  // namespace kpx
