#pragma once

#include <windows.h>
// The common dialogs need the base types above.
#include <commdlg.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_win32/browse_ctrl.h"
#include "app_win32/combo_serial.h"
#include "operator/dialog_template.h"
#include "operator/line_steering.h"
#include "operator/log_store.h"
#include "operator/messages.h"
#include "server/line_server.h"

namespace kpx::app {

// The system calls that the window makes on the operator's behalf, so that tests can stand in
// for them: the port list, the open-file and save-file dialogs, the message boxes and the
// keyboard.
struct WindowHooks {
  std::function<void(serial::PortList&)> listPorts;
  std::function<BOOL(OPENFILENAMEW&)> openFileName;
  std::function<BOOL(OPENFILENAMEW&)> saveFileName;
  // A folder to write into, or empty when the operator cancelled.
  std::function<std::filesystem::path(HWND owner, const wchar_t* title)> chooseFolder;
  std::function<int(HWND owner, const wchar_t* text, const wchar_t* title, UINT type)> messageBox;
  // Whether the key is down as the keys that reached the window's thread tell: keys pressed while
  // another program has the keyboard never count.
  std::function<bool(int virtualKey)> keyDown;
  // A line served over the network, offered with its address and chosen at start-up (--tcp,
  // --rfc2217).
  std::optional<std::string> virtualPort;
  // Chosen at start-up instead of the first free port, added with its probed state when the list
  // lacks it (--port).
  std::optional<std::string> namedPort;
  // The log file and the capture of --log and --capture.
  records::RunRecords* records = nullptr;
  // The steering of --control, which sees every line that the line logs; it outlives the window.
  op::LineSteering* steering = nullptr;

  static WindowHooks Defaults();
};

// The private message that tells the window that log lines wait: posted once for a batch.
inline constexpr UINT WM_KPX_LOG = WM_USER + 1;

// The main dialog, from template 102: the window over the line that it serves.
//
// Threading: everything here runs on the window's thread except what the line's reader runs; that
// thread reaches the window only through the log queue, whose hook posts WM_KPX_LOG. Whatever road
// ends the dialog (title bar, "Выход", Enter, Esc, the end of the Windows session), the port is
// closed and the reader has ended before the device goes.
class COndrixDlg {
 public:
  // Opens the images; throws MemoryUnavailable when they cannot be used.
  COndrixDlg(const std::filesystem::path& imageFolder, WindowHooks hooks,
             std::unique_ptr<serial::PortBackend> portBackend = serial::MakePortBackend());
  ~COndrixDlg();
  COndrixDlg(const COndrixDlg&) = delete;
  COndrixDlg& operator=(const COndrixDlg&) = delete;

  // Runs the dialog modally until one of the roads out ends it.
  INT_PTR DoModal();
  // Creates the dialog modeless, for a caller that runs the messages itself; null on failure.
  // The window is destroyed when a road out ends it, or with the dialog.
  HWND Create();
  HWND Window() const { return window.load(); }

  LineServer& Line() { return line; }
  // Where the line's log lines go: the window's log, and the steering's when there is one.
  LogSink& LineLog() { return lineLog; }
  CComboSerial& PortCombo() { return portCombo; }
  CBrowseCtrl& EventLog() { return eventLog; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // The start-up sequence: ports listed and the first free one chosen, version, log column and
  // colours, the 100 ms status timer, priorities, and the chosen port opened.
  void OnInitDialog();
  void OpenSelectedPort();
  void OnCommand(int id, int code);
  bool OnPaint();
  void OnTimer();
  void ShowPendingLog();
  void OnLoadFirmware();
  void OnLoadJournal();
  void OnEraseMemory();
  void OnSaveLog();
  void OnSaveJournals();
  // The system's chooser through `ask` (open or save); empty when the operator cancels.
  std::filesystem::path ChooseFile(const op::FileChooser& chooser, DWORD flags,
                                   const std::function<BOOL(OPENFILENAMEW&)>& ask);
  void ShowMessage(const op::OperatorMessage& message);
  // Every road out: the port closed first, then the dialog ended.
  void EndRoad(INT_PTR result);

  // The log queue's hook reads it from the line's reader: set before the window shows, cleared
  // when it goes.
  std::atomic<HWND> window{nullptr};
  WindowHooks hooks;
  // Before the line: it takes every line that the line's reader posts until the reader has ended.
  op::LogQueue logQueue;
  LogSink& lineLog;
  LineServer line;
  // After the line: steering stops before the line goes.
  std::unique_ptr<op::LineSteering::Session> steered;
  bool modal = false;
  HICON applicationIcon = nullptr;
  HICON smallIcon = nullptr;
  CComboSerial portCombo;
  HWND statusIcon = nullptr;
  CBrowseCtrl eventLog;
  // What the status controls show, so that a tick changes only what changed.
  std::wstring shownTexts[std::size(op::kStatusEdits)];
  std::optional<bool> shownOpen;
};

}  // namespace kpx::app
