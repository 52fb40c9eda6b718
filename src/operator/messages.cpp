/*
 * Turns the results of memory commands into boxes with an OK button: the outcome's severity picks
 * the icon and the title, and the outcome's text is the body.
 */
#include "operator/messages.h"

#include "records/record_file.h"
#include "texts/kept_texts.h"

namespace kpx::op {

std::optional<OperatorMessage> OutcomeMessage(const ImageOutcome& outcome) {
  switch (OutcomeSeverity(outcome)) {
    case MessageSeverity::None: return std::nullopt;
    case MessageSeverity::Error: return OperatorMessage{MessageIcon::Error, "Ошибка", OutcomeText(outcome)};
    case MessageSeverity::Warning: return OperatorMessage{MessageIcon::Warning, "Предупреждение", OutcomeText(outcome)};
    case MessageSeverity::Notice: return OperatorMessage{MessageIcon::Information, "Сообщение", OutcomeText(outcome)};
  }
  // Reached only for a severity value outside the four listed cases.
  return std::nullopt;
}

OperatorMessage ErasedMessage() { return {MessageIcon::Information, "Сообщение", text::kMemoryErased}; }

OperatorMessage SavedJournalsMessage(const SavedJournals& saved) {
  const std::string count = std::to_string(saved.files.size());
  if (saved.outcome.status == ImageStatus::Done) {
    return {MessageIcon::Information, "Сообщение",
            "Сохранено журналов: " + count + ", в папку " + records::PathText(saved.folder)};
  }
  // Any status but Done shows the outcome's own box. The count is appended only when some files
  // were written before the failure; three files written and then a failure add "3".
  OperatorMessage message = *OutcomeMessage(saved.outcome);
  if (!saved.files.empty()) message.text += "\nДо ошибки сохранено журналов: " + count;
  return message;
}

}  // namespace kpx::op
