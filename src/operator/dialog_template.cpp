/*
 * Holds the main window's layout as constant tables. There is one entry per control with its id,
 * kind, text and placement, and the dialog itself refers to that list and to the main menu. Other
 * code reads the layout through MainDialog, finds a single control by id with FindControl and
 * builds the title with WindowCaption.
 */
#include "operator/dialog_template.h"

#include <algorithm>

namespace kpx::op {
namespace {

using K = ControlKind;

// Entries run top to bottom in bands: the port at 7, firmware at 44, journals at 95, the event log
// at 145 and the version line at 279. Every label and group box shares kStaticId.
constexpr ControlTemplate kControls[] = {
    {kStaticId, K::GroupBox, "Параметры порта", {7, 7, 272, 32}, true},
    {kStaticId, K::Label, "COM порт:", {15, 20, 37, 8}, true},
    // The height is the drop-down list's: the closed field takes the system's height.
    {kPortCombo, K::PortCombo, "", {62, 18, 191, 173}, true},
    {kPortState, K::StateIcon, "", {256, 14, 20, 20}, true},
    {kStaticId, K::GroupBox, "Firmware", {7, 44, 272, 44}, true},
    {kStaticId, K::Label, "Версия:", {15, 55, 27, 8}, true},
    {kFirmwareVersion, K::StatusEdit, "", {50, 53, 40, 14}, true},
    {kStaticId, K::Label, "Позиция курсора (R):", {103, 55, 73, 8}, true},
    {kFirmwareRead, K::StatusEdit, "", {185, 52, 88, 14}, true},
    {kStaticId, K::Label, "Позиция курсора (W):", {103, 73, 75, 8}, true},
    {kFirmwareWrite, K::StatusEdit, "", {185, 70, 88, 14}, true},
    {kFirmwareLoad, K::PushButton, "Загрузить", {50, 70, 40, 14}, false},
    {kStaticId, K::GroupBox, "Журналы", {7, 95, 272, 44}, true},
    {kStaticId, K::Label, "Жур.(R):", {14, 105, 31, 8}, true},
    {kJournalSlot, K::StatusEdit, "", {49, 103, 40, 14}, true},
    {kStaticId, K::Label, "Позиция курсора (R):", {103, 105, 73, 8}, true},
    {kJournalRead, K::StatusEdit, "", {185, 103, 88, 14}, true},
    {kStaticId, K::Label, "Позиция курсора (W):", {103, 123, 75, 8}, true},
    {kJournalWrite, K::StatusEdit, "", {185, 120, 88, 14}, true},
    {kJournalLoad, K::PushButton, "Загрузить", {50, 121, 40, 14}, true},
    {kEventLog, K::EventLog, "", {7, 145, 272, 130}, true},
    {kStaticId, K::Label, "Версия:", {7, 279, 27, 8}, true},
    {kProgramVersion, K::Label, "999.999.999.999", {39, 279, 57, 8}, true},
};

constexpr DialogTemplate kMainDialog{102, "Эмулятор KPX", "MS Shell Dlg", 8, 286, 290, kMainMenu, kControls};

}  // namespace

const DialogTemplate& MainDialog() { return kMainDialog; }

// With faults off the caption is the template's alone. With them on, a suffix follows it.
std::string WindowCaption(bool faultsOn) { return std::string(kMainDialog.caption) + (faultsOn ? " — помехи" : ""); }

const ControlTemplate* FindControl(int id) {
  // kStaticId is shared by every label and group box, so it names no single control and gives
  // null.
  if (id == kStaticId) return nullptr;
  const auto found = std::find_if(std::begin(kControls), std::end(kControls),
                                  [id](const ControlTemplate& control) { return control.id == id; });
  // The pointer points into the constant table and lives as long as the program. An unknown id
  // gives null.
  return found == std::end(kControls) ? nullptr : found;
}

}  // namespace kpx::op
