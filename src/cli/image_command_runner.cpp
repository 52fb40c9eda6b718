/*
 * Chooses and prepares the folder of the memory image files, opens a serving run's records, and
 * runs the one-shot image commands. ChooseDataFolder picks a folder without touching the disk,
 * MakeDataFolder creates it, and PrepareDataFolder chains the two. OpenRunRecords only chooses, so
 * the records can be checked against the three image paths before anything is made.
 * RunImageCommand builds a Device over the prepared folder with a reply sink that drops
 * everything, runs the command, then checks that the images still hold before it reports.
 */
#include "cli/image_command_runner.h"

#include <optional>
#include <vector>

#include "operator/image_info.h"
#include "memory/memory_store.h"
#include "operator/messages.h"
#include "protocol/device.h"
#include "records/stream_log_sink.h"
#include "texts/kept_texts.h"

namespace kpx::cli {

std::optional<std::filesystem::path> ChooseDataFolder(const Options& options, const DataFolderPlaces& places,
                                                      std::string& error) {
  // An explicit --data-dir is taken as given, even when it is missing or not writable; only
  // MakeDataFolder finds out.
  if (options.dataDir) return options.dataDir;
  if (places.programFolderTakesImages) return places.programFolder;
  // Fails only when the program folder is refused and the environment names no per-user folder.
  if (places.perUserFolder.empty()) {
    error = "Нет папки для файлов образов памяти: в папку программы '" + places.programFolder.string() +
            "' писать нельзя, а папку пользователя окружение не называет; укажите --data-dir";
    return std::nullopt;
  }
  return places.perUserFolder;
}

std::optional<std::filesystem::path> MakeDataFolder(const std::filesystem::path& folder, std::string& error) {
  std::error_code failure;
  // Creating a folder that already exists is no error.
  std::filesystem::create_directories(folder, failure);
  // A path that exists but is no directory, such as a regular file, is turned into
  // not_a_directory; a failing check sets `failure` itself.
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
  // `error` holds the reason from whichever step failed.
  return folder ? MakeDataFolder(*folder, error) : std::nullopt;
}

int OpenRunRecords(const Options& options, records::RunRecords& runRecords, std::filesystem::path& dataFolder,
                   std::string& error) {
  const std::optional<std::filesystem::path> folder = ChooseDataFolder(options, SystemDataFolderPlaces(), error);
  if (!folder) return kExitImagesUnusable;
  dataFolder = *folder;
  // The record files of --log and --capture are checked against these paths so that neither is
  // written over an image file.
  const std::vector<std::filesystem::path> images{*folder / KPX_FILE_F, *folder / KPX_FILE_J, *folder / KPX_FILE_U};
  // The records are opened only after the spare check passes.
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
  // Any reply is dropped, since no line is served.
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
    // The Device throws MemoryUnavailable when the images cannot be opened; SetSync sits inside
    // the same try.
    device.emplace(*folder, log, noLine);
    device->SetSync(options.sync);
  } catch (const MemoryUnavailable& failure) {
    std::fprintf(errors, "%s\n", failure.what());
    return kExitImagesUnusable;
  }

  ImageOutcome outcome;
  // Printed only when the outcome is Done; an empty text prints nothing.
  std::string told;  // on `output` when the command succeeded
  switch (options.command) {
    case Command::LoadFirmware: outcome = device->LoadFirmwareFile(options.file); break;
    case Command::LoadJournal: outcome = device->LoadJournalFile(options.file); break;
    case Command::Erase:
      outcome = device->EraseMemory();
      told = text::kMemoryErased;
      break;
    case Command::SaveJournals: {
      const SavedJournals saved = device->SaveJournals(options.file);
      // Every file written is named, those before a failure too; none to save is no failure.
      for (const std::filesystem::path& file : saved.files) std::fprintf(output, "%s\n", records::PathText(file).c_str());
      // The outcome is judged by the message's icon: anything but Information is printed on
      // `errors` as a failure.
      const op::OperatorMessage message = op::SavedJournalsMessage(saved);
      if (message.icon != op::MessageIcon::Information) {
        std::fprintf(errors, "%s\n", message.text.c_str());
        return kExitCommandFailed;
      }
      told = message.text;
      break;
    }
    case Command::SaveJournal:
    case Command::SaveFirmware:
      outcome = options.command == Command::SaveJournal ? device->SaveNewestJournal(options.file)
                                                        : device->SaveFirmware(options.file);
      // Built before the result is known; it is shown only if the save succeeded.
      told = "Сохранено: " + records::PathText(outcome.path);
      break;
    case Command::Info: {
      const ImageSummary summary = device->WithMemory(SummariseImages);
      told = options.json ? op::InfoJson(summary) : op::InfoText(summary);
      break;
    }
    case Command::Window:
    case Command::Version:
    case Command::Help:
    case Command::Headless:
    // These commands serve or show something else and are no image commands, so reaching here is a
    // usage error.
    case Command::ListPorts: return kExitUsage;
  }
  // Checked after the command, so an image lost or damaged meanwhile ends the run as images
  // unusable, ahead of the command's own outcome.
  if (!device->CheckImages()) {
    std::fprintf(errors, "%s\n%s\n", device->LostImage().c_str(), KPX_IMAGES_REQUIRED_TEXT);
    return kExitImagesUnusable;
  }
  if (outcome.status == ImageStatus::Done) {
    if (!told.empty()) std::fprintf(output, "%s\n", told.c_str());
    return kExitDone;
  }
  // Any status other than Done is a failed command, with its text on `errors`.
  std::fprintf(errors, "%s\n", OutcomeText(outcome).c_str());
  return kExitCommandFailed;
}

}  // namespace kpx::cli
