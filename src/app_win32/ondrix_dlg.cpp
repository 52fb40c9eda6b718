/*
 * Runs the main dialog over a LineServer: a static dialog procedure finds the object in the
 * window's user data and routes each message to a handler. The line's reader never touches
 * controls; it fills the log queue, whose hook posts WM_KPX_LOG, and the window thread drains the
 * queue into the event log. A periodic timer checks the images, refreshes the status icon and
 * texts only when they change, and shows the firmware button while the service chord is held.
 * Every exit goes through EndRoad, which closes the port before ending the dialog. File, folder
 * and message dialogs and the keyboard read pass through replaceable hooks.
 */
#include "app_win32/ondrix_dlg.h"

#include <shlobj.h>

#include <iterator>

#include "operator/port_choice.h"
#include "operator/saved_log.h"
#include "operator/status.h"
#include "platform/win32_text.h"
#include "serial/port_backend.h"
#include "version/resource_ver.h"

namespace kpx::app {
namespace {

// The status timer's id, set in OnInitDialog and killed in WM_DESTROY.
constexpr UINT_PTR kStatusTimer = 0;
// Existing files only, in an existing folder, without the read-only box.
constexpr DWORD kChooserFlags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
// In an existing folder, a file that exists replaced only once the operator agrees, none that is
// read-only, without the read-only box.
constexpr DWORD kSaveChooserFlags = OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_NOREADONLYRETURN | OFN_HIDEREADONLY;
constexpr DWORD kChosenPathRoom = 259;

HINSTANCE Module() { return ::GetModuleHandleW(nullptr); }

// Shared icons of the system's icon size: loading one on every tick creates nothing that must be
// freed.
HICON ResourceIcon(int id) { return ::LoadIconW(Module(), MAKEINTRESOURCEW(id)); }

// Description and pattern, each ended by a zero, and a zero after the last.
std::wstring ChooserFilter(const char* description, const char* pattern) {
  std::wstring filter = platform::WideFromUtf8(description);
  filter += L'\0';
  filter += platform::WideFromUtf8(pattern);
  // Together with the terminator that c_str adds, this gives the double zero that ends the filter
  // list.
  filter += L'\0';
  return filter;
}

UINT BoxIcon(op::MessageIcon icon) {
  switch (icon) {
    case op::MessageIcon::Error: return MB_ICONERROR;
    case op::MessageIcon::Warning: return MB_ICONWARNING;
    case op::MessageIcon::Information: return MB_ICONINFORMATION;
  }
  // Any other value gets no icon flag.
  return 0;
}

}  // namespace

WindowHooks WindowHooks::Defaults() {
  WindowHooks hooks;
  hooks.listPorts = [](serial::PortList& list) { serial::ListSerialPorts(list); };
  hooks.openFileName = [](OPENFILENAMEW& request) { return ::GetOpenFileNameW(&request); };
  hooks.saveFileName = [](OPENFILENAMEW& request) { return ::GetSaveFileNameW(&request); };
  hooks.chooseFolder = [](HWND owner, const wchar_t* title) {
    BROWSEINFOW request{};
    request.hwndOwner = owner;
    request.lpszTitle = title;
    request.ulFlags = BIF_RETURNONLYFSDIRS;
    PIDLIST_ABSOLUTE chosen = ::SHBrowseForFolderW(&request);
    // A cancelled choice gives the empty path that callers treat as cancelled.
    if (chosen == nullptr) return std::filesystem::path();
    wchar_t folder[MAX_PATH + 1] = {};
    const BOOL named = ::SHGetPathFromIDListW(chosen, folder);
    ::CoTaskMemFree(chosen);
    // A failed conversion also yields the empty path.
    return named ? std::filesystem::path(folder) : std::filesystem::path();
  };
  hooks.messageBox = [](HWND owner, const wchar_t* text, const wchar_t* title, UINT type) {
    return ::MessageBoxW(owner, text, title, type);
  };
  hooks.keyDown = [](int virtualKey) {
    BYTE keys[256]{};
    // The high bit of an entry is set for a key that is down.
    return ::GetKeyboardState(keys) != FALSE && (keys[virtualKey] & 0x80) != 0;
  };
  return hooks;
}

COndrixDlg::COndrixDlg(const std::filesystem::path& imageFolder, WindowHooks windowHooks,
                       std::unique_ptr<serial::PortBackend> portBackend)
    : hooks(std::move(windowHooks)),
      logQueue(
          [this] {
            // Runs on whichever thread logs; it only posts, and once the window is gone it posts
            // nothing and the lines wait in the queue.
            if (HWND dialog = window.load()) ::PostMessageW(dialog, WM_KPX_LOG, 0, 0);
          },
          hooks.records),
      lineLog(hooks.steering != nullptr ? hooks.steering->Tee(logQueue) : logQueue),
      line(imageFolder, lineLog, std::move(portBackend)),
      applicationIcon(ResourceIcon(op::kApplicationIcon)),
      // The caption's own picture rather than the large one shrunk.
      smallIcon(static_cast<HICON>(::LoadImageW(Module(), MAKEINTRESOURCEW(op::kApplicationIcon), IMAGE_ICON,
                                                ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON),
                                                LR_SHARED))) {
  // With run records, the line's traffic also goes to their capture.
  if (hooks.records != nullptr) line.RecordTraffic(hooks.records->Capture());
}

COndrixDlg::~COndrixDlg() {
  // A modal dialog has already ended through EndDialog; only a modeless window is still destroyed
  // here.
  if (HWND dialog = Window(); dialog != nullptr && !modal) ::DestroyWindow(dialog);
  // Before any member goes: the reader may be executing a frame and posting its lines.
  line.StopServing();
}

INT_PTR COndrixDlg::DoModal() {
  // Set before the window exists, so every road out knows whether to end or destroy it.
  modal = true;
  return ::DialogBoxParamW(Module(), MAKEINTRESOURCEW(op::MainDialog().id), nullptr, DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

HWND COndrixDlg::Create() {
  modal = false;
  return ::CreateDialogParamW(Module(), MAKEINTRESOURCEW(op::MainDialog().id), nullptr, DialogProc,
                              reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK COndrixDlg::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<COndrixDlg*>(lParam);
    ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    // From here on the log hook can post to the window.
    self->window.store(dialog);
    self->OnInitDialog();
    return TRUE;
  }
  auto* self = reinterpret_cast<COndrixDlg*>(::GetWindowLongPtrW(dialog, DWLP_USER));
  return self == nullptr ? FALSE : self->OnMessage(message, wParam, lParam);
}

INT_PTR COndrixDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND dialog = Window();
  switch (message) {
    case WM_PAINT: return OnPaint() ? TRUE : FALSE;
    case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(applicationIcon);
    case WM_COMMAND: OnCommand(LOWORD(wParam), HIWORD(wParam)); return TRUE;
    case WM_CLOSE: EndRoad(IDCANCEL); return TRUE;
    case WM_TIMER: OnTimer(); return TRUE;
    case WM_KPX_LOG: ShowPendingLog(); return TRUE;
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      // Only the port combo is drawn here; any other control's item is left to the system.
      if (item.CtlID != op::kPortCombo) return FALSE;
      portCombo.DrawItem(item);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto& header = *reinterpret_cast<NMHDR*>(lParam);
      // Only the event log's display requests are answered; every other notification falls
      // through.
      if (header.idFrom != op::kEventLog || header.code != LVN_GETDISPINFOW) return FALSE;
      eventLog.OnGetDispInfo(*reinterpret_cast<NMLVDISPINFOW*>(lParam));
      return TRUE;
    }
    case WM_QUERYENDSESSION:
      // Nothing to save: the images are the memory itself.
      ::SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
      return TRUE;
    case WM_ENDSESSION:
      // The system may end the process as soon as this returns: the reader must be gone by then.
      ::SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
      // Only a session that really ends closes the port; a cancelled end changes nothing.
      if (wParam != FALSE) EndRoad(IDCANCEL);
      return TRUE;
    case WM_DESTROY:
      ::KillTimer(dialog, kStatusTimer);
      // Lines posted from now on stay in the queue and go with the dialog.
      window.store(nullptr);
      // FALSE lets the default processing go on.
      return FALSE;
    default: return FALSE;
  }
}

void COndrixDlg::OnInitDialog() {
  HWND dialog = Window();
  portCombo.Attach(::GetDlgItem(dialog, op::kPortCombo));
  statusIcon = ::GetDlgItem(dialog, op::kPortState);
  eventLog.Attach(::GetDlgItem(dialog, op::kEventLog));

  ::SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(applicationIcon));
  ::SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
  ::SetWindowTextW(dialog, platform::WideFromUtf8(op::WindowCaption(line.FaultsOn())).c_str());
  line.LogSimulation();

  const op::PortChoice choice = op::ListStartupPorts(hooks.listPorts, hooks.virtualPort, hooks.namedPort);
  for (const serial::SSerInfo& port : choice.ports) portCombo.AddPort(port);
  portCombo.lastSelection = choice.chosen;
  // The chosen index is both remembered and shown, so Selection agrees with the screen before any
  // confirmation.
  portCombo.Select(choice.chosen);

  ::SetDlgItemTextW(dialog, op::kProgramVersion, platform::WideFromUtf8(version::ProgramVersionText()).c_str());

  eventLog.InsertColumn(op::kLogHeader);
  const COLORREF background = RGB(op::kLogBackgroundRed, op::kLogBackgroundGreen, op::kLogBackgroundBlue);
  HWND list = eventLog.Window();
  ::SendMessageW(list, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(background));
  ::SendMessageW(list, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(background));
  RECT client{};
  ::GetClientRect(list, &client);
  // Still fits when the vertical scroll bar comes: no horizontal one then.
  ::SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, client.right - ::GetSystemMetrics(SM_CXVSCROLL) - 1);
  // Logged only once the column exists, through the queue like any other line.
  if (!choice.listingFailure.empty()) PostLog(logQueue, LOG_FAULT, "%s", choice.listingFailure.c_str());
  // Lines that the engine logged before the window existed found no window to tell.
  ::PostMessageW(dialog, WM_KPX_LOG, 0, 0);

  ::SetTimer(dialog, kStatusTimer, op::kStatusPeriodMs, nullptr);
  // The reader answers the controller ahead of the window's work. Whatever the system grants
  // stands: an operator without administrator rights gets the high class, not the real-time one.
  serial::SetWindowThreadPriority(serial::WindowThreadPriority::BelowNormal);
  ::SetPriorityClass(::GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
  ::SetProcessPriorityBoost(::GetCurrentProcess(), TRUE);
  // The port opens with the window thread below normal; afterwards the thread stays at the lowest
  // level.
  OpenSelectedPort();
  serial::SetWindowThreadPriority(serial::WindowThreadPriority::Lowest);
  // Steering starts last, after the port attempt, and its session is kept in steered.
  if (hooks.steering != nullptr) steered = hooks.steering->Start(line);
}

void COndrixDlg::OpenSelectedPort() {
  // An open port is closed first, so a new selection never leaves the old port open.
  if (line.PortControlOn()) line.ClosePort();
  const int index = portCombo.Selection();
  // No selection, or an index past the records, opens nothing and leaves the line closed.
  if (index < 0 || static_cast<std::size_t>(index) >= portCombo.ports.size()) return;
  line.OpenNamedPort(portCombo.ports[static_cast<std::size_t>(index)].portName);
}

void COndrixDlg::OnCommand(int id, int code) {
  switch (id) {
    case op::kPortCombo:
      // A change opens the new port at once; a confirmation only updates the remembered choice.
      if (code == CBN_SELCHANGE) OpenSelectedPort();
      if (code == CBN_SELENDOK) portCombo.OnSelendok();
      break;
    case op::kFirmwareLoad:
      if (code == BN_CLICKED) OnLoadFirmware();
      break;
    case op::kJournalLoad:
      if (code == BN_CLICKED) OnLoadJournal();
      break;
    // These commands act on any notification code.
    case op::kEraseCommand: OnEraseMemory(); break;
    case op::kSaveLogCommand: OnSaveLog(); break;
    case op::kSaveJournalsCommand: OnSaveJournals(); break;
    // The exit takes the title bar's road.
    case op::kExitCommand: ::SendMessageW(Window(), WM_CLOSE, 0, 0); break;
    // Enter and Esc, through the dialog manager.
    case IDOK:
    case IDCANCEL: EndRoad(id); break;
    default: break;
  }
}

bool COndrixDlg::OnPaint() {
  HWND dialog = Window();
  // When not minimised, false lets the default painting run.
  if (!::IsIconic(dialog)) return false;
  PAINTSTRUCT paint{};
  HDC dc = ::BeginPaint(dialog, &paint);
  ::SendMessageW(dialog, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client{};
  ::GetClientRect(dialog, &client);
  // Centred with halves rounded up: a 101-pixel client and a 32-pixel icon give 35.
  const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
  ::DrawIcon(dc, x, y, applicationIcon);
  ::EndPaint(dialog, &paint);
  return true;
}

void COndrixDlg::OnTimer() {
  HWND dialog = Window();
  line.CheckImages();
  // A line whose notice could not be posted would otherwise wait for the next batch's.
  ShowPendingLog();

  const op::StatusSnapshot status = op::ReadStatus(line);
  // shownOpen starts empty, so the first tick always sets the icon.
  if (shownOpen != status.lineOpen) {
    const int icon = status.lineOpen ? op::kPortOpenIcon : op::kPortClosedIcon;
    ::SendMessageW(statusIcon, STM_SETICON, reinterpret_cast<WPARAM>(ResourceIcon(icon)), 0);
    shownOpen = status.lineOpen;
  }
  // Set only when changed: a text set again would flicker and drop the operator's selection.
  const auto texts = op::StatusTexts(status);
  // The slots start empty, so the first tick writes every text that is not empty.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::wstring text = platform::WideFromUtf8(texts[i]);
    if (text == shownTexts[i]) continue;
    ::SetDlgItemTextW(dialog, op::kStatusEdits[i], text.c_str());
    shownTexts[i] = std::move(text);
  }
  // Polled each tick: the firmware button is shown only while ServiceChordHeld accepts the three
  // key states.
  const bool held = op::ServiceChordHeld(hooks.keyDown(VK_F9), hooks.keyDown(VK_F11), hooks.keyDown(VK_F12));
  ::ShowWindow(::GetDlgItem(dialog, op::kFirmwareLoad), held ? SW_SHOW : SW_HIDE);
}

// Takes every waiting line at once, so one notice may bring many lines, and an empty take changes
// nothing.
void COndrixDlg::ShowPendingLog() { eventLog.AddItems(logQueue.Take()); }

std::filesystem::path COndrixDlg::ChooseFile(const op::FileChooser& chooser, DWORD flags,
                                             const std::function<BOOL(OPENFILENAMEW&)>& ask) {
  const std::wstring filter = ChooserFilter(chooser.filterName, chooser.pattern);
  const std::wstring title = platform::WideFromUtf8(chooser.title);
  // Converted only when given; otherwise lpstrDefExt stays null and no extension is added.
  const std::wstring extension = chooser.extension == nullptr ? L"" : platform::WideFromUtf8(chooser.extension);
  // Two characters beyond the room given to the chooser keep a terminating zero even after a
  // full-length path.
  wchar_t chosen[kChosenPathRoom + 2]{};

  OPENFILENAMEW request{};
  request.lStructSize = sizeof request;
  request.hwndOwner = Window();
  request.lpstrFilter = filter.c_str();
  request.lpstrFile = chosen;
  request.nMaxFile = kChosenPathRoom;
  request.lpstrTitle = title.c_str();
  request.lpstrDefExt = chooser.extension == nullptr ? nullptr : extension.c_str();
  request.Flags = flags;
  // A cancelled or failed chooser gives the empty path.
  if (!ask(request)) return {};
  return std::filesystem::path(chosen);
}

void COndrixDlg::ShowMessage(const op::OperatorMessage& message) {
  const std::wstring text = platform::WideFromUtf8(message.text);
  const std::wstring title = platform::WideFromUtf8(message.title);
  hooks.messageBox(Window(), text.c_str(), title.c_str(), MB_OK | BoxIcon(message.icon));
}

void COndrixDlg::OnLoadFirmware() {
  const std::filesystem::path chosen = ChooseFile(op::kFirmwareChooser, kChooserFlags, hooks.openFileName);
  if (chosen.empty()) return;
  // A box appears only when the outcome comes with a message.
  if (const auto message = op::OutcomeMessage(line.ServedDevice().LoadFirmwareFile(chosen))) ShowMessage(*message);
}

void COndrixDlg::OnLoadJournal() {
  const std::filesystem::path chosen = ChooseFile(op::kJournalChooser, kChooserFlags, hooks.openFileName);
  if (chosen.empty()) return;
  if (const auto message = op::OutcomeMessage(line.ServedDevice().LoadJournalFile(chosen))) ShowMessage(*message);
}

void COndrixDlg::OnEraseMemory() {
  // Erasing always shows a box: the outcome's message, or the erased notice when there is none.
  ShowMessage(op::OutcomeMessage(line.ServedDevice().EraseMemory()).value_or(op::ErasedMessage()));
}

void COndrixDlg::OnSaveLog() {
  const std::filesystem::path chosen = ChooseFile(op::kLogChooser, kSaveChooserFlags, hooks.saveFileName);
  if (chosen.empty()) return;
  // SaveLog returns a message only when the operator must be told something.
  if (const auto message = op::SaveLog(eventLog.Store(), chosen)) ShowMessage(*message);
}

void COndrixDlg::OnSaveJournals() {
  const std::wstring title = platform::WideFromUtf8(op::kJournalsFolderTitle);
  const std::filesystem::path chosen = hooks.chooseFolder(Window(), title.c_str());
  if (chosen.empty()) return;
  // Saving journals always reports its result.
  ShowMessage(op::SaveJournals(line, chosen));
}

void COndrixDlg::EndRoad(INT_PTR result) {
  // The port is closed on every road out, before the dialog ends or is destroyed.
  line.ClosePort();
  HWND dialog = Window();
  if (modal) {
    ::EndDialog(dialog, result);
  } else {
    ::DestroyWindow(dialog);
  }
}

}  // namespace kpx::app
