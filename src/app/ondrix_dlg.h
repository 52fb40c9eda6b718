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
#include "operator/line_steering.h"
#include "operator/log_store.h"
#include "operator/messages.h"
#include "server/line_server.h"

class QLabel;
class QLineEdit;
class QMenuBar;
class QPushButton;

namespace kpx::app {

// What the window takes from outside: the port list, the file chooser and the message boxes, so
// that tests can stand in for them; and the start-up choices of the command line.
struct WindowHooks {
  std::function<void(serial::PortList&)> listPorts;
  std::function<QString(QWidget* owner, const QString& title, const QString& filter)> chooseFile;
  // The name of a file to write, or empty when the operator cancelled.
  std::function<QString(QWidget* owner, const QString& title, const QString& filter, const QString& extension)>
      chooseSaveFile;
  // A folder to write into, or empty when the operator cancelled.
  std::function<QString(QWidget* owner, const QString& title)> chooseFolder;
  std::function<void(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text)> showMessage;
  // A pseudo-terminal (--pty) or a served network line (--tcp, --rfc2217), offered with the ports
  // and chosen at start-up.
  std::optional<std::string> virtualPort;
  // Chosen at start-up instead of the first free port, added when the list lacks it (--port).
  std::optional<std::string> namedPort;
  // The log file and the capture of --log and --capture.
  records::RunRecords* records = nullptr;
  // The steering of --control, which sees every line that the line logs; it outlives the window.
  op::LineSteering* steering = nullptr;

  static WindowHooks Defaults();
};

// The main dialog: the window over the line that it serves.
//
// Threading: everything here runs on the UI thread except what the line's reader runs; that thread
// reaches the window only through the log queue. Whatever road ends the dialog (title bar,
// "Выход", Enter, Esc), the port is closed and the reader has ended before the device goes.
class COndrixDlg : public QDialog {
  Q_OBJECT

 public:
  COndrixDlg(const std::filesystem::path& imageFolder, WindowHooks hooks,
             std::unique_ptr<serial::PortBackend> portBackend = serial::MakePortBackend(), QWidget* parent = nullptr);
  ~COndrixDlg() override;

  // The start-up sequence: ports listed and the first free one chosen, version, log column and
  // colours, the 100 ms status timer, priorities, and the chosen port opened.
  void OnInitDialog();
  void OpenSelectedPort();

  LineServer& Line() { return line; }
  // Where the line's log lines go: the window's log, and the steering's when there is one.
  LogSink& LineLog() { return lineLog; }
  CComboSerial& PortCombo() { return *portCombo; }
  CBrowseCtrl& EventLog() { return *eventLog; }
  QLineEdit& StatusEdit(op::ControlId id);
  QLabel& PortStateIcon() { return *statusIcon; }
  QPushButton& FirmwareLoadButton() { return *firmwareLoad; }
  QPushButton& JournalLoadButton() { return *journalLoad; }
  QAction& EraseAction() { return *eraseAction; }
  QAction& SaveLogAction() { return *saveLogAction; }
  QAction& SaveJournalsAction() { return *saveJournalsAction; }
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
  void OnSaveJournals();
  // Appends the lines that arrived since the last call and scrolls to the newest.
  void ShowPendingLog();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildLayout();
  QString ChooseFile(const op::FileChooser& chooser);
  void ShowMessage(const op::OperatorMessage& message);

  WindowHooks hooks;
  // Before the line: it takes every line that the line's reader posts until the reader has ended.
  op::LogQueue logQueue;
  LogSink& lineLog;
  LineServer line;
  // After the line: steering stops before the line goes.
  std::unique_ptr<op::LineSteering::Session> steered;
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
  QAction* saveJournalsAction = nullptr;
  QAction* exitAction = nullptr;
  QTimer statusTimer;
  QTimer logTimer;
  ServiceChord chord;
  bool showsOpen = false;
};

}  // namespace kpx::app
