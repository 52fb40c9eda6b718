/*
 * Carries out the image commands in two halves: reading or writing files, which touches no memory
 * and needs no lock, and storing into or copying out of a MemoryStore, which the caller runs under
 * its lock. Reads open through OpenForReading, which refuses anything but a regular file, then
 * check the size and turn a journal file's record order into slot order with
 * SwapJournalRecordOrder. Saves go through WriteNew, which never replaces a file and maps the
 * writer's result to an ImageStatus. OutcomeSeverity and OutcomeText turn any outcome into the
 * operator's message.
 */
#include "memory/image_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "records/record_file.h"
#include "texts/kept_texts.h"

namespace kpx {
namespace {

// Lets unique_ptr close the file on every return path, failures included.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr OpenForReading(const std::filesystem::path& path, ImageOutcome& outcome) {
  // Filled first so that every outcome, failures included, names the file with its default
  // extension.
  outcome.path = path;
  // A pipe or a device would block the open or never end; a missing file is the open's to report.
  std::error_code ignored;
  // With an error_code the call does not throw; a status that cannot be read gives type none,
  // which is refused below as not a regular file.
  const auto type = std::filesystem::status(path, ignored).type();
  if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found) {
    outcome.status = ImageStatus::CannotOpen;
    outcome.reason = type == std::filesystem::file_type::directory ? std::strerror(EISDIR) : "not a regular file";
    return nullptr;
  }
#ifdef _WIN32
  FilePtr file(::_wfopen(path.c_str(), L"rb"));  // wide: names outside the system code page
#else
  FilePtr file(std::fopen(path.c_str(), "rb"));
#endif
  if (!file) {
    outcome.status = ImageStatus::CannotOpen;
    outcome.reason = std::strerror(errno);
  }
  return file;
}

// The size of an open file, or -1 for one that cannot be measured (a pipe, say).
long long FileSize(std::FILE* file) {
  // Measured by seeking to the end; the rewind puts the position back at the start so that the
  // following fread reads from the first byte.
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long long size = std::ftell(file);
  std::rewind(file);
  return size;
}

}  // namespace

MessageSeverity OutcomeSeverity(const ImageOutcome& outcome) {
  switch (outcome.status) {
    case ImageStatus::Done: return MessageSeverity::None;
    case ImageStatus::CannotOpen:
    case ImageStatus::ReadFailed:
    case ImageStatus::CannotWrite:
    case ImageStatus::FileExists:
    case ImageStatus::TransferUnderWay:
    case ImageStatus::NotOnDisk: return MessageSeverity::Error;
    case ImageStatus::NoJournal: return MessageSeverity::Notice;
    case ImageStatus::FirmwareTooLarge:
    case ImageStatus::JournalWrongSize: return MessageSeverity::Warning;
  }
  // A value outside the enum counts as an error.
  return MessageSeverity::Error;
}

std::string OutcomeText(const ImageOutcome& outcome) {
  switch (outcome.status) {
    case ImageStatus::Done: return {};
    case ImageStatus::CannotOpen: return text::kCannotOpenFile + outcome.path.string();
    case ImageStatus::ReadFailed: return "Ошибка чтения файла: " + outcome.path.string() + ": " + outcome.reason;
    case ImageStatus::FirmwareTooLarge: return text::kFirmwareTooLarge;
    case ImageStatus::JournalWrongSize: return text::kJournalWrongSize;
    case ImageStatus::CannotWrite: return "Невозможно сохранить файл: " + outcome.path.string() + ": " + outcome.reason;
    case ImageStatus::FileExists: return "Файл уже существует, он не заменён: " + outcome.path.string();
    case ImageStatus::NoJournal: return "В памяти эмулятора нет журналов.";
    case ImageStatus::NotOnDisk: return "Память изменена, но не записана на диск: " + outcome.reason;
    case ImageStatus::TransferUnderWay:
      return "Контроллер сейчас ведёт обмен с областью " + outcome.reason +
             ", память не изменена. Повторите, когда обмен закончится.";
  }
  // A value outside the enum gives no text.
  return {};
}

std::filesystem::path WithDefaultExtension(std::filesystem::path chosen, const char* extension) {
  // Only a name with no extension changes: "dump" becomes "dump.bin", while "dump.txt" stays as it
  // is.
  if (!chosen.has_extension()) chosen += extension;
  return chosen;
}

FirmwareFile ReadFirmwareFile(const std::filesystem::path& chosen) {
  FirmwareFile result;
  FilePtr file = OpenForReading(WithDefaultExtension(chosen, KPX_FIRMWARE_EXTENSION), result.outcome);
  if (!file) return result;

  // One byte more than fits tells a file that is too large without reading all of it.
  std::vector<std::uint8_t> content(KPX_AREA_F_SIZE + 1);
  // The vector shrinks to what fread actually read: a file of exactly 262,208 bytes leaves
  // 262,208, a larger one leaves 262,209, which FirmwareFromBytes then flags as too large.
  content.resize(std::fread(content.data(), 1, content.size(), file.get()));
  if (std::ferror(file.get())) {
    result.outcome.status = ImageStatus::ReadFailed;
    result.outcome.reason = std::strerror(errno);
    // The bytes read before the failure are kept, but the status is ReadFailed.
    result.bytes = std::move(content);
    return result;
  }
  FirmwareFile taken = FirmwareFromBytes(content);
  // FirmwareFromBytes knows no file, so the path is carried over from the open.
  taken.outcome.path = result.outcome.path;
  return taken;
}

FirmwareFile FirmwareFromBytes(std::span<const std::uint8_t> content) {
  FirmwareFile result;
  // For example 262,209 bytes give FirmwareTooLarge with the first 262,208 kept; empty content
  // gives Done with no bytes.
  if (content.size() > KPX_AREA_F_SIZE) result.outcome.status = ImageStatus::FirmwareTooLarge;
  result.bytes.assign(content.begin(),
                      content.begin() + std::min<std::ptrdiff_t>(std::ssize(content), KPX_AREA_F_SIZE));
  return result;
}

void StoreFirmware(MemoryStore& store, std::span<const std::uint8_t> bytes) {
  // Nothing is stored or marked for an empty image.
  if (bytes.empty()) return;
  MemoryArea& area = store.AreaF();
  // Clipped to the area, and marked so that the next SyncData puts exactly these bytes on the
  // disk.
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), area.size));
  std::memcpy(area.data, bytes.data(), count);
  area.MarkStored(0, count);
}

JournalFile ReadJournalFile(const std::filesystem::path& chosen) {
  JournalFile result;
  FilePtr file = OpenForReading(WithDefaultExtension(chosen, KPX_JOURNAL_EXTENSION), result.outcome);
  if (!file) return result;

  // Checked before reading; a file that cannot be measured (-1) is reported as the wrong size as
  // well.
  if (FileSize(file.get()) != KPX_JOURNAL_SIZE) {
    result.outcome.status = ImageStatus::JournalWrongSize;
    return result;
  }
  std::vector<std::uint8_t> content(KPX_JOURNAL_SIZE, 0xFF);
  if (std::fread(content.data(), 1, content.size(), file.get()) != content.size()) {
    result.outcome.status = ImageStatus::ReadFailed;
    // A short read with no stream error means the file got shorter after it was measured.
    result.outcome.reason = std::ferror(file.get()) ? std::strerror(errno) : "файл оказался короче ожидаемого";
    return result;
  }

  result.slotImage = SwapJournalRecordOrder(content);
  return result;
}

JournalFile JournalFromBytes(std::span<const std::uint8_t> content) {
  JournalFile result;
  // The same size rule as for a file read; nothing is converted when the size is wrong.
  if (content.size() != KPX_JOURNAL_SIZE) {
    result.outcome.status = ImageStatus::JournalWrongSize;
    return result;
  }
  result.slotImage = SwapJournalRecordOrder(content);
  return result;
}

void WriteJournalSlot(MemoryStore& store, std::span<const std::uint8_t> slotImage) {
  // The area that the controller works on stays current: a controller reading F or writing U
  // between two of its requests must go on where it was.
  store.RewindJ();
  MemoryArea& area = store.AreaJ();
  // Only whole 64-byte blocks are written; 262,400 bytes make exactly 4,100 of them, so a full
  // image goes in whole, each WriteBlock moving J's write cursor on by 64.
  for (std::size_t offset = 0; offset + KPX_DEFAULT_BLOCK <= slotImage.size(); offset += KPX_DEFAULT_BLOCK) {
    area.WriteBlock(KPX_DEFAULT_BLOCK, slotImage.data() + offset);
  }
}

void StoreJournal(MemoryStore& store, std::span<const std::uint8_t> slotImage) {
  // The finish comes only after every block of the slot is written.
  WriteJournalSlot(store, slotImage);
  store.FinishJ();
}

std::vector<HeldJournal> CopyJournals(MemoryStore& store) {
  const MemoryArea& area = store.AreaJ();
  std::vector<HeldJournal> journals;
  for (const std::int16_t slot : store.JournalsNewestFirst()) {
    // Each slot begins at slot × 262,400: slot 2, for example, starts at offset 524,800.
    const std::uint8_t* image = area.data + JournalStart(slot);
    journals.push_back({slot, {image, image + KPX_JOURNAL_SIZE}});
  }
  return journals;
}

std::vector<std::uint8_t> CopyFirmware(MemoryStore& store) {
  const MemoryArea& area = store.AreaF();
  // The whole area, including bytes that no load ever wrote.
  return {area.data, area.data + area.size};
}

ImageSummary SummariseImages(MemoryStore& store) {
  ImageSummary summary;
  summary.versionLow = store.AreaF().data[1];
  summary.versionHigh = store.AreaF().data[2];
  // The headers are copied by value, so the summary still holds once the lock is released.
  summary.f = *store.AreaF().header;
  summary.j = *store.AreaJ().header;
  summary.journalsNewestFirst = store.JournalsNewestFirst();
  return summary;
}

namespace {

ImageOutcome WriteNew(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  ImageOutcome outcome;
  outcome.path = path;
  // WriteNewFile gives the system's reason in outcome.reason; Written leaves the status at Done.
  switch (records::WriteNewFile(path, bytes, outcome.reason)) {
    case records::NewFile::Written: break;
    case records::NewFile::Exists: outcome.status = ImageStatus::FileExists; break;
    case records::NewFile::Failed: outcome.status = ImageStatus::CannotWrite; break;
  }
  return outcome;
}

std::filesystem::path SavedJournalName(std::size_t order, unsigned copy) {
  // Orders below 10 get a leading zero: order 3 gives "journal-03.jur", its second copy
  // "journal-03 (2).jur", and order 12 gives "journal-12.jur".
  std::string name = KPX_SAVED_JOURNAL_STEM + std::string(order < 10 ? "0" : "") + std::to_string(order);
  if (copy > 1) name += " (" + std::to_string(copy) + ")";
  return name + KPX_JOURNAL_EXTENSION;
}

}  // namespace

SavedJournals WriteJournalFiles(const std::filesystem::path& folder, std::span<const HeldJournal> journals) {
  SavedJournals saved;
  saved.folder = folder;
  std::error_code failure;
  // A folder that already exists is not a failure.
  std::filesystem::create_directories(folder, failure);
  if (failure) {
    // No journal is written, so `files` stays empty.
    saved.outcome = {ImageStatus::CannotWrite, folder, failure.message()};
    return saved;
  }
  for (std::size_t k = 0; k < journals.size(); ++k) {
    // Converted once per journal and reused for every name tried.
    const std::vector<std::uint8_t> file = SwapJournalRecordOrder(journals[k].slotImage);
    ImageOutcome outcome;
    // Runs at least once, then tries copy 2, 3, ... for as long as the name is taken; a write that
    // succeeds or fails for another reason ends it.
    for (unsigned copy = 1; copy == 1 || outcome.status == ImageStatus::FileExists; ++copy) {
      outcome = WriteNew(folder / SavedJournalName(k + 1, copy), file);
    }
    // The first failure ends the save; the files written before it stay listed.
    if (outcome.status != ImageStatus::Done) {
      saved.outcome = outcome;
      return saved;
    }
    saved.files.push_back(outcome.path);
  }
  return saved;
}

ImageOutcome WriteJournalFile(const std::filesystem::path& chosen, std::span<const std::uint8_t> slotImage) {
  // The slot image is put back into file order before it is written.
  return WriteNew(WithDefaultExtension(chosen, KPX_JOURNAL_EXTENSION), SwapJournalRecordOrder(slotImage));
}

ImageOutcome WriteFirmwareFile(const std::filesystem::path& chosen, std::span<const std::uint8_t> bytes) {
  return WriteNew(WithDefaultExtension(chosen, KPX_FIRMWARE_EXTENSION), bytes);
}

}  // namespace kpx
