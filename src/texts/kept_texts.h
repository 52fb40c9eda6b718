#pragma once

// The program's own messages that operators, their notes and their scripts know word for word.
// They are kept exactly as they have always read, odd spellings included ("initalied",
// "приложеним", "при при", "последовальным", "Неизестная", "Загруженый"): do not correct them.
namespace kpx::text {

// Printf formats of the port's reports. The open failure's last line is the system's reason.
inline constexpr char kPortCannotOpen[] =
    "Невозможно открыть последовательный порт '%s'.\nВероятно, порт занят другим приложеним.\n%s";
inline constexpr char kPortSetupFailed[] = "Ошибка при при работе с последовальным портом '%s'.\n%s";
inline constexpr char kLineWaitFailed[] = "WaitCommEvent() error: \"%s\"";
inline constexpr char kWriteFailed[] = "WriteFile error";
inline constexpr char kWriteWhileClosed[] = "Failed to send data! The serial port wasn't initalied...";

// The protocol's faults; the unknown command's is a printf format.
inline constexpr char kBadChecksum[] = "Ошибка контрольной суммы в данных контроллера";
inline constexpr char kUnknownCommand[] = "Ошибка! Неизестная команда KPX код = 0x%X";

// The memory image commands' boxes.
inline constexpr char kCannotOpenFile[] = "Невозможно открыть файл: ";
inline constexpr char kFirmwareTooLarge[] = "Загруженый файл слишком велик!";
inline constexpr char kJournalWrongSize[] = "Указанный файл имеет неверный размер!";
inline constexpr char kMemoryErased[] = "Память эмулятора KPX стёрта.";

}  // namespace kpx::text
