#pragma once

#include <QDialog>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/browse_ctrl.h"
#include "app/combo_serial.h"
#include "app/service_chord.h"
#include "operator/dialog_template.h"
#include "operator/log_store.h"
#include "operator/messages.h"
#include "protocol/kpx_engine.h"

class QLabel;
class QLineEdit;
class QMenuBar;
class QPushButton;

namespace kpx::app {

// What the window takes from outside: the port list, the file chooser and the message boxes, so
// that tests can stand in for them; and the start-up choices beyond the specified ones.
struct WindowHooks {
  std::function<void(serial::PortList&)> listPorts;
  std::function<QString(QWidget* owner, const QString& title, const QString& filter)> chooseFile;
  // The name of a file to write, or empty when the operator cancelled.
  std::function<QString(QWidget* owner, const QString& title, const QString& filter, const QString& extension)>
      chooseSaveFile;
  std::function<void(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text)> showMessage;
  // A pseudo-terminal offered as a virtual port and chosen at start-up (--pty).
  std::optional<std::string> virtualPort;
  // Chosen at start-up instead of the first free port, added when the list lacks it (--port).
  std::optional<std::string> namedPort;
  // The log file and the capture of --log and --capture.
  records::RunRecords* records = nullptr;

  static WindowHooks Defaults();
};

// The main dialog: at once the window, the serial port and the protocol engine.
//
// Threading: everything here runs on the UI thread except what the engine runs on the serial
// reader thread; that thread reaches the window only through the log queue. Whatever road ends
// the dialog (title bar, "Выход", Enter, Esc), the port is closed and the reader has ended before
// the engine's memory and receive buffer go. The queue is a base before the engine so that it
// outlives every line the reader may post.
class COndrixDlg : public QDialog, private op::LogQueue, public CKpxEngine {
  Q_OBJECT

 public:
  COndrixDlg(const std::filesystem::path& imageFolder, WindowHooks hooks,
             std::unique_ptr<serial::PortBackend> portBackend = serial::MakePortBackend(), QWidget* parent = nullptr);
  ~COndrixDlg() override;

  // The start-up sequence: ports listed and the first free one chosen, version, log column and
  // colours, the 100 ms status timer, priorities, and the chosen port opened.
  void OnInitDialog();
  void OpenSelectedPort();

  CComboSerial& PortCombo() { return *portCombo; }
  CBrowseCtrl& EventLog() { return *eventLog; }
  QLineEdit& StatusEdit(op::ControlId id);
  QLabel& PortStateIcon() { return *statusIcon; }
  QPushButton& FirmwareLoadButton() { return *firmwareLoad; }
  QPushButton& JournalLoadButton() { return *journalLoad; }
  QAction& EraseAction() { return *eraseAction; }
  QAction& SaveLogAction() { return *saveLogAction; }
  QAction& ExitAction() { return *exitAction; }
  QLabel& VersionLabel() { return *versionLabel; }
  bool PortStateShowsOpen() const { return showsOpen; }

 public slots:
  void OnSelchangePort();
  void OnTimer();
  void OnLoadFirmware();
  void OnLoadJournal();
  void OnEraseMemory();
  void OnSaveLog();
  // Appends the lines that arrived since the last call and scrolls to the newest.
  void ShowPendingLog();

 protected:
  // The desktop's bell, on the window's thread, when the line is lost.
  void OnLineLost() override;
  void closeEvent(QCloseEvent* event) override;
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildLayout();
  QString ChooseFile(const op::FileChooser& chooser);
  void ShowMessage(const op::OperatorMessage& message);

  WindowHooks hooks;
  QIcon applicationIcon;
  CComboSerial* portCombo = nullptr;
  QLabel* statusIcon = nullptr;
  std::vector<QLineEdit*> statusEdits;  // in the order of op::kStatusEdits
  CBrowseCtrl* eventLog = nullptr;
  QLabel* versionLabel = nullptr;
  QPushButton* firmwareLoad = nullptr;
  QPushButton* journalLoad = nullptr;
  QAction* eraseAction = nullptr;
  QAction* saveLogAction = nullptr;
  QAction* exitAction = nullptr;
  QTimer statusTimer;
  QTimer logTimer;
  ServiceChord chord;
  bool showsOpen = false;
};

}  // namespace kpx::app
