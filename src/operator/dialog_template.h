#pragma once

#include <cstdint>
#include <span>
#include <string>

// The main dialog's template, written once for every window of the program: the Qt window lays
// itself out from it, and the Win32 resource script is checked against it.
namespace kpx::op {

enum ControlId : int {
  kStaticId = -1,  // labels and group boxes
  kPortCombo = 1000,
  kProgramVersion = 1001,
  kPortState = 1002,
  kEventLog = 1003,
  kFirmwareVersion = 1004,
  kFirmwareRead = 1005,
  kFirmwareWrite = 1006,
  kJournalSlot = 1007,
  kJournalRead = 1008,
  kJournalWrite = 1009,
  kFirmwareLoad = 1010,
  kJournalLoad = 1011,
};

// The six status edits, in the order in which the status refresh fills them.
inline constexpr ControlId kStatusEdits[] = {kFirmwareVersion, kFirmwareRead, kFirmwareWrite,
                                             kJournalSlot,     kJournalRead,  kJournalWrite};

enum class ControlKind { GroupBox, Label, PortCombo, StateIcon, StatusEdit, PushButton, EventLog };

// A rectangle in dialog units: a quarter of the dialog font's average character width across,
// an eighth of its height down.
struct DialogRect {
  int x, y, width, height;
};

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char* text;  // UTF-8
  DialogRect place;
  bool visible;
};

struct DialogTemplate {
  int id;
  const char* caption;
  const char* fontFace;
  int fontPoints;
  int width, height;
  int menuId;
  std::span<const ControlTemplate> controls;
};

// Template 102, in template order.
const DialogTemplate& MainDialog();
// The window's title: the template's caption, marked while faults are put on the line on purpose,
// so that a window that fails by design is not taken for one that fails.
std::string WindowCaption(bool faultsOn);
// The control of `id`, or null.
const ControlTemplate* FindControl(int id);

// Menu 135: one pop-up, "Команды": the three commands, a separator, the exit.
inline constexpr int kMainMenu = 135;
inline constexpr const char* kCommandsMenuText = "Команды";
inline constexpr int kEraseCommand = 32773;
inline constexpr const char* kEraseCommandText = "Очистить память";
inline constexpr int kSaveLogCommand = 32774;
inline constexpr const char* kSaveLogCommandText = "Сохранить журнал…";
inline constexpr int kSaveJournalsCommand = 32775;
inline constexpr const char* kSaveJournalsCommandText = "Сохранить журналы…";
inline constexpr int kExitCommand = 57665;
inline constexpr const char* kExitCommandText = "Выход";

// Icon resources: the application, the two port states, the four log levels (in level order).
inline constexpr int kApplicationIcon = 128;
inline constexpr int kPortOpenIcon = 129;
inline constexpr int kPortClosedIcon = 130;
inline constexpr int kLevelIcons[] = {132, 131, 133, 134};

// The event log's one column and its colours (0xCDEBD7 as a Win32 COLORREF).
inline constexpr const char* kLogHeader = "Команды протокола обмена KPX  ";
inline constexpr std::uint8_t kLogBackgroundRed = 215;
inline constexpr std::uint8_t kLogBackgroundGreen = 235;
inline constexpr std::uint8_t kLogBackgroundBlue = 205;

// The status refresh's period.
inline constexpr int kStatusPeriodMs = 100;

}  // namespace kpx::op
