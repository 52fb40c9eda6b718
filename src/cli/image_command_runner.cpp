#include "cli/image_command_runner.h"

#include <optional>

#include "cli/stream_log_sink.h"
#include "memory/native_file.h"
#include "protocol/kpx_engine.h"

namespace kpx::cli {

int RunImageCommand(const Options& options, std::FILE* output, std::FILE* errors) {
  std::filesystem::path folder = native::ExecutableFolder();
  if (options.dataDir) {
    folder = *options.dataDir;
    // A folder that cannot be made is reported by the image files' open just below.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }

  StreamLogSink log(output);
  std::optional<CKpxEngine> engine;
  try {
    engine.emplace(folder, log);
  } catch (const MemoryUnavailable& failure) {
    std::fprintf(errors, "%s\n", failure.what());
    return kExitImagesUnusable;
  }

  ImageOutcome outcome;
  switch (options.command) {
    case Command::LoadFirmware: outcome = engine->LoadFirmwareFile(options.file); break;
    case Command::LoadJournal: outcome = engine->LoadJournalFile(options.file); break;
    case Command::Erase:
      engine->EraseMemory();
      std::fprintf(output, "%s\n", KPX_ERASED_TEXT);
      return kExitDone;
    case Command::Window:
    case Command::Version:
    case Command::Help:
    case Command::Headless:
    case Command::ListPorts: return kExitUsage;
  }
  if (outcome.status == ImageStatus::Done) return kExitDone;
  std::fprintf(errors, "%s\n", OutcomeText(outcome).c_str());
  return kExitCommandFailed;
}

}  // namespace kpx::cli
