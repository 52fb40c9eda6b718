/*
 * Builds and runs the main window over a LineServer. The constructor routes the line's log into a
 * queue, tees it to the steering when there is one, and lets BuildLayout create every widget from
 * op::MainDialog's template, scaled from dialog units to pixels. OnInitDialog must follow: it
 * fills the port list, sets up the log column, starts the status timer and opens the chosen port.
 * A 50 ms timer moves queued log lines into the list, and each status tick refreshes the fields,
 * the open/closed light and the firmware button. All file, folder and message dialogs go through
 * WindowHooks.
 */
#include "app/ondrix_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <cmath>

#include "operator/messages.h"
#include "operator/port_choice.h"
#include "operator/saved_log.h"
#include "operator/status.h"
#include "serial/port_backend.h"
#include "version/resource_ver.h"

namespace kpx::app {
namespace {

// Dialog units of an 8-point dialog font at 96 dpi.
constexpr double kUnitX = 1.5;
constexpr double kUnitY = 1.625;
// The closed port combo box: the template's height is that of its drop-down list.
constexpr int kComboHeight = 14;
const QColor kLogBackground(op::kLogBackgroundRed, op::kLogBackgroundGreen, op::kLogBackgroundBlue);
constexpr auto kStatusPeriod = std::chrono::milliseconds(op::kStatusPeriodMs);
// Lines that arrive between ticks are shown together as one batch.
constexpr auto kLogPeriod = std::chrono::milliseconds(50);

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

// Converts a template rectangle in dialog units to pixels below a menu bar of height top, rounding
// each value. For example, x 10 and y 8 with top 22 give x 15 and y 22 + 13 = 35.
QRect Units(const op::DialogRect& place, int top) {
  const auto px = [](double units, double scale) { return static_cast<int>(std::lround(units * scale)); };
  return {px(place.x, kUnitX), top + px(place.y, kUnitY), px(place.width, kUnitX), px(place.height, kUnitY)};
}

}  // namespace

// The hooks used when nothing stands in: the system's port listing, and Qt's own modal file,
// folder and message dialogs.
WindowHooks WindowHooks::Defaults() {
  WindowHooks hooks;
  hooks.listPorts = [](serial::PortList& list) { serial::ListSerialPorts(list); };
  hooks.chooseFile = [](QWidget* owner, const QString& title, const QString& filter) {
    // Qt's own dialog, so that it behaves the same on every system.
    return QFileDialog::getOpenFileName(owner, title, QString(), filter, nullptr,
                                        QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly);
  };
  // A QFileDialog object rather than the static helper, so that a default suffix can be set: a
  // name typed without a suffix gets the extension.
  hooks.chooseSaveFile = [](QWidget* owner, const QString& title, const QString& filter, const QString& extension) {
    QFileDialog chooser(owner, title, QString(), filter);
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setDefaultSuffix(extension);
    // Cancelling gives an empty string, which OnSaveLog takes to mean that nothing was chosen.
    return chooser.exec() == QDialog::Accepted ? chooser.selectedFiles().value(0) : QString();
  };
  hooks.chooseFolder = [](QWidget* owner, const QString& title) {
    return QFileDialog::getExistingDirectory(owner, title, QString(),
                                             QFileDialog::DontUseNativeDialog | QFileDialog::ShowDirsOnly);
  };
  hooks.showMessage = [](QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, owner);
    box.exec();
  };
  return hooks;
}

COndrixDlg::COndrixDlg(const std::filesystem::path& imageFolder, WindowHooks windowHooks,
                       std::unique_ptr<serial::PortBackend> portBackend, QWidget* parent)
    : QDialog(parent),
      hooks(std::move(windowHooks)),
      logQueue({}, hooks.records),
      lineLog(hooks.steering != nullptr ? hooks.steering->Tee(logQueue) : logQueue),
      line(imageFolder, lineLog, std::move(portBackend)),
      applicationIcon(":/icons/128_plug.svg") {
  // When run records exist, the line gets their capture before any port can be opened.
  if (hooks.records != nullptr) line.RecordTraffic(hooks.records->Capture());
#ifndef _WIN32  // Windows sounds its own tone for a lost line
  // The desktop's bell, on the window's thread.
  line.OnLineLost([this] { QMetaObject::invokeMethod(this, [] { QApplication::beep(); }, Qt::QueuedConnection); });
#endif
  BuildLayout();
  connect(&statusTimer, &QTimer::timeout, this, &COndrixDlg::OnTimer);
  connect(&logTimer, &QTimer::timeout, this, &COndrixDlg::ShowPendingLog);
  // Only the log timer starts here; the status timer waits for OnInitDialog.
  logTimer.start(kLogPeriod);
}

COndrixDlg::~COndrixDlg() {
  // Before any member goes: the reader may be executing a frame and posting its lines.
  line.StopServing();
}

void COndrixDlg::BuildLayout() {
  const op::DialogTemplate& layout = op::MainDialog();
  setWindowTitle(Utf8(layout.caption));
  // A dialog with a title bar, system menu, minimize and close buttons; setFixedSize below fixes
  // its size.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  QFont dialogFont = font();
  dialogFont.setPointSize(layout.fontPoints);
  setFont(dialogFont);

  auto* menuBar = new QMenuBar(this);
  QMenu* commands = menuBar->addMenu(Utf8(op::kCommandsMenuText));
  eraseAction = commands->addAction(Utf8(op::kEraseCommandText));
  saveLogAction = commands->addAction(Utf8(op::kSaveLogCommandText));
  saveJournalsAction = commands->addAction(Utf8(op::kSaveJournalsCommandText));
  commands->addSeparator();
  exitAction = commands->addAction(Utf8(op::kExitCommandText));
  connect(eraseAction, &QAction::triggered, this, &COndrixDlg::OnEraseMemory);
  connect(saveLogAction, &QAction::triggered, this, &COndrixDlg::OnSaveLog);
  connect(saveJournalsAction, &QAction::triggered, this, &COndrixDlg::OnSaveJournals);
  connect(exitAction, &QAction::triggered, this, &QWidget::close);
  // The menu bar's height moves every control down; Units adds it as top.
  const int top = menuBar->sizeHint().height();
  // The width is truncated the same way as in setFixedSize below, so the bar spans the dialog
  // exactly.
  menuBar->setGeometry(0, 0, static_cast<int>(layout.width * kUnitX), top);

  // Each StatusEdit control lands in the slot of its id's position in op::kStatusEdits. The fields
  // therefore end up in that order, whatever the template's order.
  statusEdits.resize(std::size(op::kStatusEdits));
  for (const op::ControlTemplate& control : layout.controls) {
    const QString text = Utf8(control.text);
    QRect place = Units(control.place, top);
    switch (control.kind) {
      case op::ControlKind::GroupBox: (new QGroupBox(text, this))->setGeometry(place); break;
      case op::ControlKind::Label: {
        auto* item = new QLabel(text, this);
        // The template's widths were measured for its own font; a wider one must not clip the text.
        place.setWidth(std::max(place.width(), item->fontMetrics().horizontalAdvance(text) + 2));
        place.setHeight(std::max(place.height(), item->fontMetrics().height()));
        item->setGeometry(place);
        if (control.id == op::kProgramVersion) versionLabel = item;
        break;
      }
      case op::ControlKind::PortCombo:
        portCombo = new CComboSerial(this);
        // Keeps the template's x, y and width but uses the closed height kComboHeight in place of
        // the list's height.
        portCombo->setGeometry(Units({control.place.x, control.place.y, control.place.width, kComboHeight}, top));
        break;
      case op::ControlKind::StateIcon:
        statusIcon = new QLabel(this);
        statusIcon->setGeometry(place);
        statusIcon->setAlignment(Qt::AlignCenter);
        break;
      case op::ControlKind::StatusEdit: {
        auto* field = new QLineEdit(this);
        field->setReadOnly(true);
        field->setAlignment(Qt::AlignRight);
        field->setFocusPolicy(Qt::NoFocus);
        field->setGeometry(place);
        const auto* slot = std::find(std::begin(op::kStatusEdits), std::end(op::kStatusEdits), control.id);
        statusEdits[static_cast<std::size_t>(slot - std::begin(op::kStatusEdits))] = field;
        break;
      }
      case op::ControlKind::PushButton: {
        auto* push = new QPushButton(text, this);
        push->setFlat(true);
        push->setAutoDefault(false);
        push->setFocusPolicy(Qt::NoFocus);
        push->setGeometry(place);
        // A button hidden by the template stays hidden; from then on OnTimer drives the firmware
        // button's visibility.
        push->setVisible(control.visible);
        (control.id == op::kFirmwareLoad ? firmwareLoad : journalLoad) = push;
        break;
      }
      case op::ControlKind::EventLog:
        eventLog = new CBrowseCtrl(this);
        eventLog->setGeometry(place);
        break;
    }
  }

  // For example, a template 200 units wide and 100 high under a 22-pixel menu bar gives 300 by 22
  // + 163 = 185 pixels.
  setFixedSize(static_cast<int>(layout.width * kUnitX), top + static_cast<int>(std::lround(layout.height * kUnitY)));

  // Connected after every widget exists. currentIndexChanged also fires for programmatic changes,
  // which OnInitDialog blocks.
  connect(portCombo, &QComboBox::currentIndexChanged, this, &COndrixDlg::OnSelchangePort);
  connect(firmwareLoad, &QPushButton::clicked, this, &COndrixDlg::OnLoadFirmware);
  connect(journalLoad, &QPushButton::clicked, this, &COndrixDlg::OnLoadJournal);
}

QLineEdit& COndrixDlg::StatusEdit(op::ControlId id) {
  // Uses the same position lookup as BuildLayout. at() throws std::out_of_range for an id that is
  // not in op::kStatusEdits.
  const auto* slot = std::find(std::begin(op::kStatusEdits), std::end(op::kStatusEdits), id);
  return *statusEdits.at(static_cast<std::size_t>(slot - std::begin(op::kStatusEdits)));
}

void COndrixDlg::OnInitDialog() {
  setWindowIcon(applicationIcon);
  // Set here rather than in BuildLayout because the caption depends on fault simulation, which Run
  // sets up before this call.
  setWindowTitle(Utf8(op::WindowCaption(line.FaultsOn())));
  line.LogSimulation();

  const op::PortChoice choice = op::ListStartupPorts(hooks.listPorts, hooks.virtualPort, hooks.namedPort);
  // Programmatic choices below are not the operator's: they must not re-open the port.
  const QSignalBlocker quiet(portCombo);
  for (const serial::SSerInfo& port : choice.ports) portCombo->AddPort(port);
  // Set by hand because activated does not fire for a programmatic choice.
  portCombo->lastSelection = choice.chosen;
  // The blocker lasts until this method returns. currentIndexChanged therefore stays silent, and
  // OpenSelectedPort below opens the port exactly once.
  portCombo->setCurrentIndex(choice.chosen);

  versionLabel->setText(QString::fromStdString(version::ProgramVersionText()));

  eventLog->InsertColumn(Utf8(op::kLogHeader));
  QPalette colours = eventLog->palette();
  colours.setColor(QPalette::Base, kLogBackground);
  colours.setColor(QPalette::AlternateBase, kLogBackground);
  eventLog->setPalette(colours);
  const int scrollBar = eventLog->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // The list's client width, known from its geometry before the window is first shown.
  eventLog->setColumnWidth(0, eventLog->width() - 2 * eventLog->frameWidth() - scrollBar - 1);
  // A failed port listing is logged as a fault, and start-up goes on.
  if (!choice.listingFailure.empty()) PostLog(logQueue, LOG_FAULT, "%s", choice.listingFailure.c_str());

  statusTimer.start(kStatusPeriod);
  // The window thread runs at BelowNormal while the port is opened, then drops to Lowest.
  serial::SetWindowThreadPriority(serial::WindowThreadPriority::BelowNormal);
  OpenSelectedPort();
  serial::SetWindowThreadPriority(serial::WindowThreadPriority::Lowest);
  // Steering starts last, with the port already opened; its session lives in steered.
  if (hooks.steering != nullptr) steered = hooks.steering->Start(line);
}

void COndrixDlg::OpenSelectedPort() {
  // An open port is closed first, so choosing another port switches the line instead of adding a
  // second one.
  if (line.PortControlOn()) line.ClosePort();
  const int index = portCombo->currentIndex();
  // With no current item, for example an empty list, the port stays closed.
  if (index < 0) return;
  line.OpenNamedPort(portCombo->ports[static_cast<std::size_t>(index)].portName);
}

void COndrixDlg::OnSelchangePort() { OpenSelectedPort(); }

void COndrixDlg::closeEvent(QCloseEvent* event) {
  // Closing from the title bar closes the port; done covers accept, reject and the Exit action's
  // close.
  line.ClosePort();
  QDialog::closeEvent(event);
}

void COndrixDlg::done(int result) {
  line.ClosePort();
  QDialog::done(result);
}

void COndrixDlg::keyPressEvent(QKeyEvent* event) {
  // Enter ends the dialog as OK, as Esc ends it as Cancel; the buttons are never default.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Each tick moves whatever lines the queue hands over. AddItems ignores an empty batch, so idle
// ticks do not scroll.
void COndrixDlg::ShowPendingLog() { eventLog->AddItems(logQueue.Take()); }

void COndrixDlg::OnTimer() {
  line.CheckImages();
  const op::StatusSnapshot status = op::ReadStatus(line);
  // The light is redrawn on the first tick, when there is no pixmap yet, and whenever the open
  // state changes.
  if (statusIcon->pixmap().isNull() || showsOpen != status.lineOpen) {
    showsOpen = status.lineOpen;
    statusIcon->setPixmap(
        QIcon(showsOpen ? ":/icons/129_light_green.svg" : ":/icons/130_light_red.svg").pixmap(28, 28));
  }
  // Set only when changed: a text set again drops the operator's selection, ten times a second.
  const auto texts = op::StatusTexts(status);
  // Texts and fields are matched index for index, both in op::kStatusEdits order.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const QString text = Utf8(texts[i]);
    if (statusEdits[i]->text() != text) statusEdits[i]->setText(text);
  }
  // The firmware button shows only while the service chord is held, checked on every status tick.
  firmwareLoad->setVisible(chord.Held());
}

void COndrixDlg::ShowMessage(const op::OperatorMessage& message) {
  // Any icon other than Error or Warning shows as Information.
  const QMessageBox::Icon icon = message.icon == op::MessageIcon::Error     ? QMessageBox::Critical
                                 : message.icon == op::MessageIcon::Warning ? QMessageBox::Warning
                                                                            : QMessageBox::Information;
  hooks.showMessage(this, icon, Utf8(message.title), Utf8(message.text));
}

QString COndrixDlg::ChooseFile(const op::FileChooser& chooser) {
  // The description names the pattern, which is what Qt's filter reads.
  return hooks.chooseFile(this, Utf8(chooser.title), Utf8(chooser.filterName));
}

void COndrixDlg::OnLoadFirmware() {
  const QString chosen = ChooseFile(op::kFirmwareChooser);
  // An empty choice means the operator cancelled, so the device is left alone.
  if (chosen.isEmpty()) return;
  // A message appears only when the outcome yields one.
  if (const auto message = op::OutcomeMessage(line.ServedDevice().LoadFirmwareFile(chosen.toStdString()))) ShowMessage(*message);
}

void COndrixDlg::OnLoadJournal() {
  const QString chosen = ChooseFile(op::kJournalChooser);
  if (chosen.isEmpty()) return;
  if (const auto message = op::OutcomeMessage(line.ServedDevice().LoadJournalFile(chosen.toStdString()))) ShowMessage(*message);
}

void COndrixDlg::OnEraseMemory() {
  // Erasing always ends in a message: the outcome's own, or the erased notice when the outcome
  // gives none.
  ShowMessage(op::OutcomeMessage(line.ServedDevice().EraseMemory()).value_or(op::ErasedMessage()));
}

void COndrixDlg::OnSaveLog() {
  const op::FileChooser& chooser = op::kLogChooser;
  const QString chosen =
      hooks.chooseSaveFile(this, Utf8(chooser.title), Utf8(chooser.filterName), Utf8(chooser.extension));
  if (chosen.isEmpty()) return;
  // The whole store is written, so the file holds every line the list has received.
  if (const auto message = op::SaveLog(eventLog->Model().Store(), chosen.toStdU16String())) ShowMessage(*message);
}

void COndrixDlg::OnSaveJournals() {
  const QString chosen = hooks.chooseFolder(this, Utf8(op::kJournalsFolderTitle));
  if (chosen.isEmpty()) return;
  // Unlike SaveLog, SaveJournals always returns a message, and it is shown.
  ShowMessage(op::SaveJournals(line, chosen.toStdU16String()));
}

}  // namespace kpx::app
