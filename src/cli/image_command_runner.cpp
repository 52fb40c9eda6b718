#include "cli/image_command_runner.h"

#include <optional>
#include <vector>

#include "memory/memory_store.h"
#include "protocol/device.h"
#include "records/stream_log_sink.h"
#include "texts/kept_texts.h"

namespace kpx::cli {

std::optional<std::filesystem::path> ChooseDataFolder(const Options& options, const DataFolderPlaces& places,
                                                      std::string& error) {
  if (options.dataDir) return options.dataDir;
  if (places.programFolderTakesImages) return places.programFolder;
  if (places.perUserFolder.empty()) {
    error = "Нет папки для файлов образов памяти: в папку программы '" + places.programFolder.string() +
            "' писать нельзя, а папку пользователя окружение не называет; укажите --data-dir";
    return std::nullopt;
  }
  return places.perUserFolder;
}

std::optional<std::filesystem::path> MakeDataFolder(const std::filesystem::path& folder, std::string& error) {
  std::error_code failure;
  std::filesystem::create_directories(folder, failure);
  if (!failure && !std::filesystem::is_directory(folder, failure)) {
    failure = std::make_error_code(std::errc::not_a_directory);
  }
  if (failure) {
    error = "Невозможно создать папку файлов образов памяти '" + folder.string() + "': " + failure.message();
    return std::nullopt;
  }
  return folder;
}

std::optional<std::filesystem::path> PrepareDataFolder(const Options& options, const DataFolderPlaces& places,
                                                       std::string& error) {
  const std::optional<std::filesystem::path> folder = ChooseDataFolder(options, places, error);
  return folder ? MakeDataFolder(*folder, error) : std::nullopt;
}

int OpenRunRecords(const Options& options, records::RunRecords& runRecords, std::filesystem::path& dataFolder,
                   std::string& error) {
  const std::optional<std::filesystem::path> folder = ChooseDataFolder(options, SystemDataFolderPlaces(), error);
  if (!folder) return kExitImagesUnusable;
  dataFolder = *folder;
  const std::vector<std::filesystem::path> images{*folder / KPX_FILE_F, *folder / KPX_FILE_J, *folder / KPX_FILE_U};
  if (!records::RecordsSpareFiles(options.records, images, error) ||
      !runRecords.Open(options.records, StartText(options), error)) {
    return kExitCommandFailed;
  }
  return kExitDone;
}

namespace {

// The image commands run with no line served: nothing is received, so nothing is answered.
class NoLine : public ReplySink {
 public:
  void Reply(const std::uint8_t*, std::uint32_t, std::chrono::milliseconds) override {}
};

}  // namespace

int RunImageCommand(const Options& options, std::FILE* output, std::FILE* errors) {
  std::string error;
  const std::optional<std::filesystem::path> folder = PrepareDataFolder(options, SystemDataFolderPlaces(), error);
  if (!folder) {
    std::fprintf(errors, "%s\n", error.c_str());
    return kExitImagesUnusable;
  }

  records::StreamLogSink log(output);
  NoLine noLine;
  std::optional<Device> device;
  try {
    device.emplace(*folder, log, noLine);
  } catch (const MemoryUnavailable& failure) {
    std::fprintf(errors, "%s\n", failure.what());
    return kExitImagesUnusable;
  }

  ImageOutcome outcome;
  switch (options.command) {
    case Command::LoadFirmware: outcome = device->LoadFirmwareFile(options.file); break;
    case Command::LoadJournal: outcome = device->LoadJournalFile(options.file); break;
    case Command::Erase: device->EraseMemory(); break;
    case Command::Window:
    case Command::Version:
    case Command::Help:
    case Command::Headless:
    case Command::ListPorts: return kExitUsage;
  }
  if (!device->CheckImages()) {
    std::fprintf(errors, "%s\n%s\n", device->LostImage().c_str(), KPX_IMAGES_REQUIRED_TEXT);
    return kExitImagesUnusable;
  }
  if (options.command == Command::Erase) std::fprintf(output, "%s\n", text::kMemoryErased);
  if (outcome.status == ImageStatus::Done) return kExitDone;
  std::fprintf(errors, "%s\n", OutcomeText(outcome).c_str());
  return kExitCommandFailed;
}

}  // namespace kpx::cli
