#pragma once

#include <optional>
#include <string>

#include "memory/image_commands.h"

// What the operator's memory commands ask and tell: the file choosers and the message boxes.
namespace kpx::op {

enum class MessageIcon { Error, Warning, Information };

// A box with the OK button alone, owned by the dialog.
struct OperatorMessage {
  MessageIcon icon;
  std::string title;  // UTF-8
  std::string text;
};

// The box for an image command's outcome; none for a success.
std::optional<OperatorMessage> OutcomeMessage(const ImageOutcome& outcome);
// The notice after the journals were erased.
OperatorMessage ErasedMessage();
// The box after the journals were saved to a folder: how many and where, that there were none, or
// what failed and why (with how many were saved before).
OperatorMessage SavedJournalsMessage(const SavedJournals& saved);

// A file chooser. A loader's opens existing files only, the read-only box hidden. The event log's
// saves: a name typed without an extension gets `extension`, and a file that exists is replaced
// only once the operator agrees.
struct FileChooser {
  const char* title;
  const char* filterName;
  const char* pattern;
  const char* extension = nullptr;  // save choosers only
};
inline constexpr FileChooser kFirmwareChooser{"Загрузить прошивку", "Файлы прошивок контроллера (*.bin)", "*.bin"};
inline constexpr FileChooser kJournalChooser{"Загрузить журнал", "Файлы журналов KPX (*.jur)", "*.jur"};
inline constexpr FileChooser kLogChooser{"Сохранить журнал", "Файлы журнала событий (*.log)", "*.log", "log"};
// The folder chooser of "Сохранить журналы…".
inline constexpr const char* kJournalsFolderTitle = "Папка для журналов";

}  // namespace kpx::op
