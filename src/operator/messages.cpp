#include "operator/messages.h"

#include "texts/kept_texts.h"

namespace kpx::op {

std::optional<OperatorMessage> OutcomeMessage(const ImageOutcome& outcome) {
  switch (OutcomeSeverity(outcome)) {
    case MessageSeverity::None: return std::nullopt;
    case MessageSeverity::Error: return OperatorMessage{MessageIcon::Error, "Ошибка", OutcomeText(outcome)};
    case MessageSeverity::Warning: return OperatorMessage{MessageIcon::Warning, "Предупреждение", OutcomeText(outcome)};
    case MessageSeverity::Notice: return OperatorMessage{MessageIcon::Information, "Сообщение", OutcomeText(outcome)};
  }
  return std::nullopt;
}

OperatorMessage ErasedMessage() { return {MessageIcon::Information, "Сообщение", text::kMemoryErased}; }

}  // namespace kpx::op
