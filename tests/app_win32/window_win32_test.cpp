/*
 * Tests the emulator's main Win32 dialog against its dialog template and checks what it does when
 * driven. The fixture opens a modeless COndrixDlg over a temporary image folder. Its WindowHooks
 * are replaced by lambdas that record every file chooser, folder chooser and message box, and
 * answer from fixture fields (`chosen`, `held`, `listingFailure`), which the hooks read at call
 * time. Tests act on the window by sending WM_COMMAND and WM_TIMER directly, or feed frames
 * straight into the served device or over a joined COM pair. They then pump the thread's messages
 * with PumpUntil until the expected log rows appear. SetUp fails every test when either end of the
 * COM pair has an empty name.
 */
#include <windows.h>
// The common controls need the base types above.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_win32/ondrix_dlg.h"
#include "operator/dialog_template.h"
#include "platform/win32_text.h"
#include "records/stream_log_sink.h"
#include "serial/network_backend.h"
#include "serial/port_enumeration_win32.h"
#include "support/com_pair_ends.h"
#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx::app {
namespace {

using namespace std::chrono_literals;
using platform::WideFromUtf8;
using serial::PortList;
using serial::SSerInfo;
using test::MakeFrame;

// Runs the thread's messages as the owner of a modeless dialog does, until `done` holds or the
// time is up.
template <typename Done>
bool PumpUntil(HWND dialog, Done done, std::chrono::milliseconds limit = 5s) {
  // The deadline is fixed once, so time spent handling messages counts against `limit` too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // Messages go to IsDialogMessageW first so Tab, Enter and Esc act as dialog keys; the
      // IsWindow check lets pumping go on plainly once a test has destroyed the dialog.
      if (!::IsWindow(dialog) || !::IsDialogMessageW(dialog, &message)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
    }
    // The condition is checked only after the queue is drained, so a row added by a message just
    // handled is seen before any wait.
    if (done()) return true;
    // On timeout this returns false and leaves the verdict to the caller. With a condition that
    // never holds and a 200 ms limit, it pumps for about 200 ms in waits of at most 10 ms that end
    // early when input arrives.
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// The zeroed buffer makes a failed call give an empty string; longer texts come back cut to 511
// characters.
std::wstring TextOf(HWND window) {
  wchar_t text[512]{};
  ::GetWindowTextW(window, text, static_cast<int>(std::size(text)));
  return text;
}

// The same as TextOf for the class name, cut to 63 characters.
std::wstring ClassOf(HWND window) {
  wchar_t name[64]{};
  ::GetClassNameW(window, name, static_cast<int>(std::size(name)));
  return name;
}

// Builds a listed port whose friendly name carries its state, for example Port("COM9", true) gives
// "COM9 (held)", and whose last field is the held mark.
SSerInfo Port(const std::string& name, bool unavailable) {
  return {
      serial::DevicePathOf(name), name, name + " (" + (unavailable ? "held" : "free") + ")", false, "", unavailable};
}

// The COM pair's ends: the emulator's, the controller's.
const std::string kLine = test::PortNamed("KPX_TEST_PORT");
// The test fails in SetUp when either name is empty.
const std::string kPeer = test::PortNamed("KPX_TEST_PEER_PORT");

// One file-chooser request as the dialog filled it in, kept for the tests to check.
struct Chooser {
  HWND owner;
  std::wstring title;
  std::wstring filter;  // description and pattern, separated by their zeros
  DWORD flags;
  // nMaxFile, the room in characters of the buffer the chosen path is copied into.
  DWORD room;
  // Only whether lpstrDefExt was set, not its text.
  bool defaultExtension;
};

// One message-box call's arguments; the hook answers every one with IDOK.
struct Box {
  HWND owner;
  std::wstring text;
  std::wstring title;
  UINT type;
};

class Win32WindowTest : public ::testing::Test {
 protected:
  // Registers the common control classes once for the suite, so the list view, image lists and
  // other Win95 controls exist before any dialog is created.
  static void SetUpTestSuite() {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);
  }

  void SetUp() override {
    // GTEST_FAIL ends the test here, so no test runs without both ends of the COM pair.
    if (kLine.empty() || kPeer.empty()) GTEST_FAIL() << "run through the script that joins two COM ports";
  }

  // A modeless dialog over fresh images whose port list, file chooser, boxes and keyboard are the
  // test's.
  std::unique_ptr<COndrixDlg> Open(PortList ports, std::optional<std::string> namedPort = {},
                                   const FaultOptions& faults = {}) {
    WindowHooks hooks;
    // Starts from empty hooks and takes only the real key reader, and only when the test asked for
    // the system keyboard.
    if (systemKeyboard) hooks.keyDown = WindowHooks::Defaults().keyDown;
    // The ports are captured by value and filled in before the optional throw, so a failed listing
    // still hands the dialog its ports.
    hooks.listPorts = [this, ports](PortList& list) {
      list = ports;
      if (listingFailure) throw serial::PortListingFailure(*listingFailure);
    };
    // Open and save requests go through the same Choose but into separate records, so a test can
    // tell which was asked.
    hooks.openFileName = [this](OPENFILENAMEW& request) { return Choose(choosers, request); };
    hooks.saveFileName = [this](OPENFILENAMEW& request) { return Choose(savers, request); };
    // Returns `chosen` as a path; when `chosen` is empty the path is empty, which the journals
    // test treats as a cancel.
    hooks.chooseFolder = [this](HWND owner, const wchar_t* title) {
      folderChoosers.push_back({owner, title});
      return std::filesystem::path(chosen);
    };
    hooks.messageBox = [this](HWND owner, const wchar_t* text, const wchar_t* title, UINT type) {
      boxes.push_back({owner, text, title, type});
      return IDOK;
    };
    // Without the system keyboard, a key counts as down exactly when the test put it in `held`.
    if (!systemKeyboard) hooks.keyDown = [this](int key) { return held.count(key) > 0; };
    hooks.namedPort = std::move(namedPort);
    hooks.virtualPort = servedName;
    // The served backend is moved in only when set, so after one Open it is null and a later Open
    // builds the dialog's own backend.
    auto dialog = servedBackend ? std::make_unique<COndrixDlg>(images.path, std::move(hooks), std::move(servedBackend))
                                : std::make_unique<COndrixDlg>(images.path, std::move(hooks));
    // Faults are applied before Create, so the title and first log row can name them as soon as
    // the window exists.
    dialog->Line().SimulateLine(faults, false);
    // EXPECT rather than ASSERT: the dialog is returned even if creation fails, and later checks
    // report what is missing.
    EXPECT_NE(dialog->Create(), nullptr);
    return dialog;
  }

  // Notes what the dialog asked for and answers with `chosen`, or as a cancel when it is empty.
  BOOL Choose(std::vector<Chooser>& asked, OPENFILENAMEW& request) {
    // Scans to the double zero that ends the filter list and keeps everything before it, inner
    // zeros included. For example "Name\0*.bin\0\0" is recorded as the 10 characters
    // "Name\0*.bin".
    const wchar_t* end = request.lpstrFilter;
    while (*end != L'\0' || *(end + 1) != L'\0') ++end;
    asked.push_back({request.hwndOwner, request.lpstrTitle,
                     std::wstring(request.lpstrFilter, static_cast<std::size_t>(end - request.lpstrFilter)),
                     request.Flags, request.nMaxFile, request.lpstrDefExt != nullptr});
    // An empty `chosen` answers FALSE as a cancelled chooser does, leaving the request's buffer
    // untouched.
    if (chosen.empty()) return FALSE;
    // At most nMaxFile - 1 characters are copied; with the 259 the tests expect, that is 258.
    chosen.copy(request.lpstrFile, request.nMaxFile - 1);
    return TRUE;
  }

  static int Rows(COndrixDlg& dialog) {
    // The list is owner-data, so this is the count the dialog set, not a count of stored items.
    return static_cast<int>(::SendMessageW(dialog.EventLog().Window(), LVM_GETITEMCOUNT, 0, 0));
  }

  // A row as the list shows it: its text and its image, asked for as the control asks.
  static std::pair<std::wstring, int> Row(COndrixDlg& dialog, int row) {
    wchar_t text[512]{};
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = row;
    item.pszText = text;
    item.cchTextMax = static_cast<int>(std::size(text));
    ::SendMessageW(dialog.EventLog().Window(), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    // The image index is the row's icon; the tests expect 0 for commands, 1 for OK rows and 3 for
    // errors and faults.
    return {text, item.iImage};
  }

  // Reads a child control's text by its dialog id.
  static std::wstring Edit(COndrixDlg& dialog, int id) { return TextOf(::GetDlgItem(dialog.Window(), id)); }

  // Folder whose path the dialog is opened over.
  test::TempDir images;
  std::vector<Chooser> choosers;
  std::vector<Chooser> savers;
  std::vector<std::pair<HWND, std::wstring>> folderChoosers;
  std::vector<Box> boxes;
  // The answer every chooser gets; empty means the user cancelled.
  std::wstring chosen;
  // Keys the keyDown hook reports as down when the system keyboard is not used.
  std::set<int> held;
  // The keyboard as the window reads it, instead of `held`.
  bool systemKeyboard = false;
  // Raised by the port listing after it listed its ports.
  std::optional<std::string> listingFailure;
  // A line of the window's own (--tcp), with the backend that serves it.
  std::optional<std::string> servedName;
  // Moved into the dialog by Open, which leaves this empty afterwards.
  std::unique_ptr<serial::PortBackend> servedBackend;
};

TEST_F(Win32WindowTest, TheDialogIsTemplate102AsTheTableHasIt) {
  auto dialog = Open({});
  HWND window = dialog->Window();
  // The template table the dialog must match, control by control.
  const op::DialogTemplate& table = op::MainDialog();
  EXPECT_EQ(TextOf(window), WideFromUtf8(table.caption));
  // MapDialogRect turns dialog units into pixels with the dialog's own font, so the client area
  // must equal the template's size exactly.
  RECT size{0, 0, table.width, table.height};
  ::MapDialogRect(window, &size);
  RECT client{};
  ::GetClientRect(window, &client);
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);
  LOGFONTW font{};
  ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0)), sizeof font, &font);
  EXPECT_EQ(std::wstring(font.lfFaceName), WideFromUtf8(table.fontFace));
  const HMENU menu = ::GetMenu(window);
  // The table's menu is loaded straight from the resources only to compare item counts, then
  // destroyed.
  const HMENU tableMenu = ::LoadMenuW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(table.menuId));
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(tableMenu, nullptr) << "no menu " << table.menuId << " in the resources";
  EXPECT_EQ(::GetMenuItemCount(menu), ::GetMenuItemCount(tableMenu));
  ::DestroyMenu(tableMenu);
  const auto style = static_cast<DWORD>(::GetWindowLongW(window, GWL_STYLE));
  // Caption, system menu and minimise box must all be set.
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX), DWORD{WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX});
  EXPECT_EQ(style & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0u) << "the dialog cannot be resized";
  EXPECT_NE(::GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0) << "no taskbar button";

  // A control's expected window class, the style bits that must all be set and those that must all
  // be clear.
  struct KindStyle {
    const wchar_t* windowClass;
    DWORD required;
    DWORD refused;
  };
  const auto Expected = [](op::ControlKind kind) -> KindStyle {
    switch (kind) {
      case op::ControlKind::GroupBox: return {L"Button", BS_GROUPBOX, 0};
      // Refusing SS_ICON keeps a plain label apart from a state icon, since both are Static
      // controls.
      case op::ControlKind::Label: return {L"Static", 0, SS_ICON};
      case op::ControlKind::PortCombo:
        // The combo must be owner-drawn, keep its strings and not sort them, so list indexes stay
        // those of the port list.
        return {L"ComboBox", CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_TABSTOP, CBS_SORT};
      case op::ControlKind::StateIcon: return {L"Static", SS_ICON | SS_CENTERIMAGE, 0};
      case op::ControlKind::StatusEdit:
        return {L"Edit", ES_READONLY | ES_RIGHT | ES_NUMBER | ES_AUTOHSCROLL, WS_TABSTOP};
      case op::ControlKind::PushButton: return {L"Button", BS_FLAT, WS_TABSTOP};
      case op::ControlKind::EventLog:
        return {L"SysListView32", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_OWNERDATA | WS_TABSTOP, 0};
    }
    return {};
  };

  // Children are walked in Z order, which must follow the template's order one for one.
  HWND child = ::GetWindow(window, GW_CHILD);
  for (const op::ControlTemplate& control : table.controls) {
    SCOPED_TRACE(std::to_string(control.id) + " " + control.text);
    // ASSERT stops the walk here, since every later comparison would be against the wrong child.
    ASSERT_NE(child, nullptr) << "fewer controls than the table";
    EXPECT_EQ(::GetDlgCtrlID(child), control.id);
    const KindStyle expected = Expected(control.kind);
    EXPECT_EQ(_wcsicmp(ClassOf(child).c_str(), expected.windowClass), 0) << ClassOf(child);
    const auto childStyle = static_cast<DWORD>(::GetWindowLongW(child, GWL_STYLE));
    EXPECT_EQ(childStyle & expected.required, expected.required);
    EXPECT_EQ(childStyle & expected.refused, 0u);
    EXPECT_EQ((childStyle & WS_VISIBLE) != 0, control.visible);
    const auto childExStyle = static_cast<DWORD>(::GetWindowLongW(child, GWL_EXSTYLE));
    if (control.kind == op::ControlKind::StatusEdit || control.kind == op::ControlKind::EventLog) {
      // The system turns the border of an edit and of a list into a sunken edge.
      EXPECT_TRUE((childStyle & WS_BORDER) != 0 || (childExStyle & WS_EX_CLIENTEDGE) != 0) << "no border";
    }
    if (control.kind == op::ControlKind::EventLog) {
      EXPECT_NE(childExStyle & WS_EX_STATICEDGE, 0u);
    }
    // The version edit is skipped: it is filled with the project version at start-up, not with the
    // template's text.
    if (control.id != op::kProgramVersion) {
      EXPECT_EQ(TextOf(child), WideFromUtf8(control.text));
    }

    // Mapped as the dialog manager maps them: the corner, and the size apart from it.
    RECT place{control.place.x, control.place.y, control.place.width, control.place.height};
    ::MapDialogRect(window, &place);
    RECT actual{};
    ::GetWindowRect(child, &actual);
    ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&actual), 2);
    EXPECT_EQ(actual.left, place.left);
    EXPECT_EQ(actual.top, place.top);
    EXPECT_EQ(actual.right - actual.left, place.right);
    if (control.kind == op::ControlKind::PortCombo) {
      // The template's height is that of the open list, where the closed field takes the
      // system's; systems differ in whether the open rectangle counts the closed field in.
      RECT open{};
      ::SendMessageW(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&open));
      const LONG field = actual.bottom - actual.top;
      EXPECT_LE(open.bottom - open.top, place.bottom);
      // With an open list 100 px high in the template and a 21 px closed field, the measured open
      // height may lie between 76 and 100 px.
      EXPECT_GE(open.bottom - open.top, place.bottom - field - 3);
    } else {
      EXPECT_EQ(actual.bottom - actual.top, place.bottom);
    }
    child = ::GetWindow(child, GW_HWNDNEXT);
  }
  // After the last template control there must be no further child.
  EXPECT_EQ(child, nullptr) << "more controls than the table";

  HMENU commands = ::GetSubMenu(::GetMenu(window), 0);
  ASSERT_NE(commands, nullptr);
  wchar_t text[64]{};
  ::GetMenuStringW(::GetMenu(window), 0, text, 64, MF_BYPOSITION);
  EXPECT_EQ(std::wstring(text), WideFromUtf8(op::kCommandsMenuText));
  // Five items: three commands, a separator at position 3, then exit.
  ASSERT_EQ(::GetMenuItemCount(commands), 5);
  EXPECT_EQ(::GetMenuItemID(commands, 0), UINT{op::kEraseCommand});
  ::GetMenuStringW(commands, 0, text, 64, MF_BYPOSITION);
  EXPECT_EQ(std::wstring(text), WideFromUtf8(op::kEraseCommandText));
  EXPECT_EQ(::GetMenuItemID(commands, 1), UINT{op::kSaveLogCommand});
  ::GetMenuStringW(commands, 1, text, 64, MF_BYPOSITION);
  EXPECT_EQ(std::wstring(text), WideFromUtf8(op::kSaveLogCommandText));
  EXPECT_EQ(::GetMenuItemID(commands, 2), UINT{op::kSaveJournalsCommand});
  ::GetMenuStringW(commands, 2, text, 64, MF_BYPOSITION);
  EXPECT_EQ(std::wstring(text), WideFromUtf8(op::kSaveJournalsCommandText));
  EXPECT_NE(::GetMenuState(commands, 3, MF_BYPOSITION) & MF_SEPARATOR, 0u);
  EXPECT_EQ(::GetMenuItemID(commands, 4), UINT{op::kExitCommand});
  ::GetMenuStringW(commands, 4, text, 64, MF_BYPOSITION);
  EXPECT_EQ(std::wstring(text), WideFromUtf8(op::kExitCommandText));
}

TEST_F(Win32WindowTest, InitialisationSetsUpTheLogTheIconsAndTheVersion) {
  auto dialog = Open({});
  HWND window = dialog->Window();
  HWND list = dialog->EventLog().Window();
  // The version edit shows the build's project version.
  EXPECT_EQ(Edit(*dialog, op::kProgramVersion), WideFromUtf8(KPX_PROJECT_VERSION));

  EXPECT_EQ(dialog->EventLog().ColumnCounter(), 1);
  wchar_t header[64]{};
  LVCOLUMNW column{};
  column.mask = LVCF_TEXT;
  column.pszText = header;
  column.cchTextMax = 64;
  ASSERT_TRUE(::SendMessageW(list, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&column)));
  EXPECT_EQ(std::wstring(header), WideFromUtf8(op::kLogHeader));
  RECT client{};
  ::GetClientRect(list, &client);
  // The one column fills the client width less a vertical scroll bar and one pixel; with 400 px of
  // client and a 17 px bar it is 382 px.
  EXPECT_EQ(::SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0), client.right - ::GetSystemMetrics(SM_CXVSCROLL) - 1);
  // Background and text background must be the same colour.
  EXPECT_EQ(::SendMessageW(list, LVM_GETBKCOLOR, 0, 0), 0xCDEBD7);
  EXPECT_EQ(::SendMessageW(list, LVM_GETTEXTBKCOLOR, 0, 0), 0xCDEBD7);
  // Compared for equality, so no further extended style may be set.
  EXPECT_EQ(::SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0),
            LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  auto* icons = reinterpret_cast<HIMAGELIST>(::SendMessageW(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0));
  // Four row icons, each 16 by 16 pixels.
  EXPECT_EQ(::ImageList_GetImageCount(icons), 4);
  int width = 0;
  int height = 0;
  ::ImageList_GetIconSize(icons, &width, &height);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);

  HICON application = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(op::kApplicationIcon));
  ASSERT_NE(application, nullptr);
  // LoadIconW hands back the shared handle for a resource, so the big icon must be that same
  // handle.
  EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, ICON_BIG, 0)), application);
  // The small icon is only required to be set.
  EXPECT_NE(::SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(window, WM_QUERYDRAGICON, 0, 0)), application);
}

TEST_F(Win32WindowTest, StartUpChoosesAndOpensItsPort) {
  struct Case {
    const char* name;
    PortList ports;
    std::optional<std::string> named;
    int offered;
    int chosen;
  };
  // With COM9 held, index 1 is the first free port; when all are held nothing is chosen (-1) and
  // no port opens; a named port missing from the list is appended as index 2 and chosen.
  const Case cases[] = {
      {"the first free one", {Port("COM9", true), Port(kLine, false), Port(kPeer, false)}, {}, 3, 1},
      {"none when all are held", {Port("COM9", true), Port(kLine, true)}, {}, 2, -1},
      {"the named one, added", {Port("COM9", true), Port(kPeer, false)}, kLine, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = Open(c.ports, c.named);
    HWND combo = ::GetDlgItem(dialog->Window(), op::kPortCombo);
    EXPECT_EQ(::SendMessageW(combo, CB_GETCOUNT, 0, 0), c.offered);
    EXPECT_EQ(::SendMessageW(combo, CB_GETCURSEL, 0, 0), c.chosen);
    EXPECT_EQ(dialog->PortCombo().lastSelection, c.chosen);
    // Port control and the open state both follow whether a port was chosen.
    EXPECT_EQ(dialog->Line().PortControlOn(), c.chosen >= 0);
    EXPECT_EQ(dialog->Line().IsOpen(), c.chosen >= 0);
    // Pumps a fixed 200 ms so any queued log lines would arrive before the row count is checked.
    PumpUntil(
        dialog->Window(), [] { return false; }, 200ms);
    EXPECT_EQ(Rows(*dialog), 0) << "an open or no open at all logs nothing";
  }
}

TEST_F(Win32WindowTest, ANamedPortThatTheListLacksIsProbedLikeTheListedOnes) {
  struct Case {
    const char* name;
    std::string named;
    bool held;
    std::optional<std::string> listingFailure;
  };
  // A named port that is not there must be marked held and stay closed; the failed listing must
  // still add it and log the failure's text.
  const Case cases[] = {
      {"free", kLine, false, std::nullopt},
      {"not there", "COM77", true, std::nullopt},
      {"not there, after a listing that failed", "COM77", true, "SetupDiEnumDeviceInterfaces failed. (err=5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Open because the listing hook reads it when the dialog lists its ports.
    listingFailure = c.listingFailure;
    auto dialog = Open({Port("COM9", true)}, c.named);
    // The named port is appended after the single listed port, so it sits at index 1.
    ASSERT_EQ(::SendMessageW(::GetDlgItem(dialog->Window(), op::kPortCombo), CB_GETCURSEL, 0, 0), 1);
    const SSerInfo added = dialog->PortCombo().GetPortInfo(1);
    EXPECT_EQ(added.portName, c.named);
    // Unlike Port(), an added port's friendly name is its bare name.
    EXPECT_EQ(added.friendlyName, c.named);
    EXPECT_EQ(added.unavailable, c.held) << "the mark";
    EXPECT_EQ(dialog->Line().IsOpen(), !c.held);
    if (c.listingFailure) {
      // The listing failure arrives as a log row, so the queue is pumped until one shows.
      ASSERT_TRUE(PumpUntil(dialog->Window(), [&] { return Rows(*dialog) >= 1; }));
      EXPECT_EQ(Row(*dialog, 0).first, WideFromUtf8(*c.listingFailure));
    }
  }
}

TEST_F(Win32WindowTest, FramesOverTheComPairBecomeRowsWithTheirIcons) {
  auto dialog = Open({Port(kLine, false)});
  ASSERT_TRUE(dialog->Line().IsOpen());
  // The controller opens the other end of the pair from the one the dialog holds.
  test::ControllerEnd controller(kPeer);
  ASSERT_TRUE(controller.opened);
  ASSERT_TRUE(controller.Send(MakeFrame(KPX_CMD_PING, {0x12, 0x34})));
  EXPECT_EQ(controller.Receive(10, 5s), MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
  // A frame the emulator rejects, which logs a third row with the error image.
  ASSERT_TRUE(controller.Send({0x55, 0xAA, 0x00, 0x0B, 0x00, 0x00}));

  // Three rows are expected: the command, its OK and the error.
  ASSERT_TRUE(PumpUntil(dialog->Window(), [&] { return Rows(*dialog) == 3; })) << Rows(*dialog) << " rows";
  EXPECT_EQ(Row(*dialog, 0), std::make_pair(std::wstring(L"KPX_CMD_PING"), 0));
  EXPECT_EQ(Row(*dialog, 1), std::make_pair(std::wstring(L"OK"), 1));
  EXPECT_EQ(Row(*dialog, 2), std::make_pair(WideFromUtf8("Ошибка контрольной суммы в данных контроллера"), 3));
}

// --tcp 0: the line bound before the window opens is offered with its address, chosen and served;
// the controller's connection is logged with both addresses before its frames.
TEST_F(Win32WindowTest, AServedNetworkLineIsOfferedWithItsAddressAndServed) {
  std::string error;
  serial::PortResult failure;
  // Port "0" lets the system pick a free port; the one actually bound is read back below.
  const auto wanted = serial::ParseServedAddress("0", serial::NetworkLine::Wire::Raw, error);
  ASSERT_TRUE(wanted) << error;
  // The line is bound before the dialog exists; its backend is parked in the fixture so Open hands
  // it to the dialog.
  auto bound = serial::BindServedLine(*wanted, serial::MakePortBackend(), {}, failure);
  ASSERT_TRUE(bound) << failure.text;
  servedName = bound->line.Name();
  servedBackend = std::move(bound->backend);
  const std::string address = "127.0.0.1:" + bound->line.port;

  auto dialog = Open({Port(kLine, false)});
  HWND combo = ::GetDlgItem(dialog->Window(), op::kPortCombo);
  // The served line is added after the one listed COM port and chosen over it, though that port is
  // free.
  ASSERT_EQ(::SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(::SendMessageW(combo, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(dialog->PortCombo().GetPortInfo(1).friendlyName, "TCP " + address);
  EXPECT_FALSE(dialog->PortCombo().GetPortInfo(1).unavailable);
  EXPECT_TRUE(dialog->Line().PortControlOn());

  test::ControllerEnd controller(bound->line.ClientUrl());
  ASSERT_TRUE(controller.opened) << controller.failure;
  ASSERT_TRUE(controller.Send(MakeFrame(KPX_CMD_PING, {0x12, 0x34})));
  EXPECT_EQ(controller.Receive(10, 5s), MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
  // Three rows: the connection, the command and its OK.
  ASSERT_TRUE(PumpUntil(dialog->Window(), [&] { return Rows(*dialog) == 3; })) << Rows(*dialog) << " rows";
  const std::wstring opened = Row(*dialog, 0).first;
  // rfind from position 0 is a starts-with check: the row opens with the client's address and ends
  // with the served address.
  EXPECT_EQ(opened.rfind(WideFromUtf8("Соединение 127.0.0.1:"), 0), 0u) << opened.c_str();
  EXPECT_TRUE(opened.ends_with(WideFromUtf8(" открыто на " + address))) << opened.c_str();
  EXPECT_EQ(Row(*dialog, 1), std::make_pair(std::wstring(L"KPX_CMD_PING"), 0));
  EXPECT_EQ(Row(*dialog, 2), std::make_pair(std::wstring(L"OK"), 1));
}

TEST_F(Win32WindowTest, FaultsAreNamedInTheTitleAndInTheFirstRow) {
  std::string error;
  // One fault rule, losing every second reply, with seed 5.
  auto dialog = Open({Port(kLine, false)}, {}, {{*ParseFaultRule("lose-reply,every=2", error)}, 5});
  EXPECT_EQ(TextOf(dialog->Window()), WideFromUtf8("Эмулятор KPX — помехи"));
  test::ControllerEnd controller(kPeer);
  ASSERT_TRUE(controller.opened);
  ASSERT_TRUE(controller.Send(MakeFrame(KPX_CMD_PING, {0x12, 0x34})));
  // The first ping is still answered, since the rule acts only on every second reply.
  EXPECT_EQ(controller.Receive(10, 5s), MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
  ASSERT_TRUE(controller.Send(MakeFrame(KPX_CMD_PING, {0x12, 0x34})));
  ASSERT_TRUE(PumpUntil(dialog->Window(), [&] { return Rows(*dialog) == 6; })) << Rows(*dialog) << " rows";
  EXPECT_EQ(Row(*dialog, 0), std::make_pair(WideFromUtf8("Помехи на линии (--fault-seed 5): lose-reply,every=2"), 3));
  // The second reply is lost: its row carries the error image, and the controller then receives
  // nothing within 100 ms.
  EXPECT_EQ(Row(*dialog, 5), std::make_pair(WideFromUtf8("Помеха: ответ потерян"), 3));
  EXPECT_TRUE(controller.Receive(1, 100ms).empty());
}

TEST_F(Win32WindowTest, ABatchOfLinesEndsScrolledToTheNewest) {
  auto dialog = Open({});
  HWND list = dialog->EventLog().Window();
  // Frames fed straight in: a thousand lines in one batch or a few.
  const auto ping = MakeFrame(KPX_CMD_PING, {1, 2});
  // Pings fed straight into the served device, with no port open; each logs a command row and an
  // OK row, so 500 pings give 1000 rows.
  for (int i = 0; i < 500; ++i) dialog->Line().ServedDevice().OnReceive(ping.data(), static_cast<std::uint32_t>(ping.size()));
  ASSERT_TRUE(PumpUntil(dialog->Window(), [&] { return Rows(*dialog) == 1'000; }));
  const auto top = ::SendMessageW(list, LVM_GETTOPINDEX, 0, 0);
  const auto page = ::SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0);
  // A top index above 0 shows the list scrolled at all; top plus a page reaching 999 puts the last
  // row in view.
  EXPECT_GT(top, 0);
  EXPECT_GE(top + page, 999) << "the newest line is not in view";
  // The store keeps all 1000 lines, not only those on screen.
  EXPECT_EQ(dialog->EventLog().Store().Size(), 1'000u);
}

TEST_F(Win32WindowTest, StatusEditsShowTheCursorsAfterReadsAndWrites) {
  auto dialog = Open({});
  // Frames fed without a port; the cursors shown below follow from them.
  for (const auto& frame : {MakeFrame(KPX_CMD_FSTART), MakeFrame(KPX_CMD_RDBLOCK),
                            MakeFrame(KPX_CMD_WRBLOCK, {0x00, 0x2A, 0x01}), MakeFrame(KPX_CMD_JSTART)}) {
    dialog->Line().ServedDevice().OnReceive(frame.data(), static_cast<std::uint32_t>(frame.size()));
  }
  ::SendMessageW(dialog->Window(), WM_TIMER, 0, 0);
  EXPECT_EQ(Edit(*dialog, op::kFirmwareVersion), L"2.98");
  EXPECT_EQ(Edit(*dialog, op::kFirmwareRead), L"64");
  EXPECT_EQ(Edit(*dialog, op::kFirmwareWrite), L"3");
  EXPECT_EQ(Edit(*dialog, op::kJournalSlot), L"14");
  EXPECT_EQ(Edit(*dialog, op::kJournalRead), L"3673600");
  EXPECT_EQ(Edit(*dialog, op::kJournalWrite), L"0");
  // This dialog opened no port, so the state icon is the closed one.
  HWND state = ::GetDlgItem(dialog->Window(), op::kPortState);
  EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(state, STM_GETICON, 0, 0)),
            ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(op::kPortClosedIcon)));

  dialog.reset();
  // A second dialog with a free port, whose state icon must be the open one.
  auto open = Open({Port(kLine, false)});
  ::SendMessageW(open->Window(), WM_TIMER, 0, 0);
  EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(::GetDlgItem(open->Window(), op::kPortState), STM_GETICON, 0, 0)),
            ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(op::kPortOpenIcon)));
}

TEST_F(Win32WindowTest, ImageCommandsAskAndTellThroughTheSystemsDialogs) {
  test::TempDir files;
  // One firmware file too large to load and one journal file of the wrong size.
  test::WriteFileBytes(files / "huge.bin", std::vector<std::uint8_t>(262'209, 1));
  test::WriteFileBytes(files / "short.jur", std::vector<std::uint8_t>(100, 1));
  // A folder outside every ANSI code page's reach but Cyrillic ones: the path must stay wide.
  std::filesystem::create_directory(files.path / L"прошивки");
  test::WriteFileBytes(files.path / L"прошивки" / L"новая.bin", {0x00, 0x2A, 0x01});

  struct Case {
    const char* name;
    int button;
    std::wstring chosen;
    std::optional<Box> box;
    const wchar_t* version;  // shown at the next tick; null where the command leaves F alone
  };
  // A trailing separator so case paths can be joined as plain strings.
  const std::wstring folder = files.path.wstring() + L"\\";
  // The cases share one dialog in this order, so each expected firmware version follows from the
  // cases before it. Paths chosen without an extension get one from the loader, as "absent"
  // becomes "absent.jur" in its error box.
  const Case cases[] = {
      {"cancelled", op::kFirmwareLoad, L"", std::nullopt, L"нет"},
      {"firmware under a Cyrillic name without its extension", op::kFirmwareLoad, folder + L"прошивки\\новая",
       std::nullopt, L"2.98"},
      {"firmware too large", op::kFirmwareLoad, folder + L"huge",
       Box{nullptr, WideFromUtf8("Загруженый файл слишком велик!"), WideFromUtf8("Предупреждение"),
           MB_OK | MB_ICONWARNING},
       L"2.57"},
      {"journal of a wrong size", op::kJournalLoad, folder + L"short.jur",
       Box{nullptr, WideFromUtf8("Указанный файл имеет неверный размер!"), WideFromUtf8("Предупреждение"),
           MB_OK | MB_ICONWARNING},
       nullptr},
      {"journal that is not there", op::kJournalLoad, folder + L"absent",
       Box{nullptr, WideFromUtf8("Невозможно открыть файл: ") + folder + L"absent.jur", WideFromUtf8("Ошибка"),
           MB_OK | MB_ICONERROR},
       nullptr},
  };
  auto dialog = Open({});
  HWND window = dialog->Window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    choosers.clear();
    boxes.clear();
    chosen = c.chosen;
    ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(window, c.button)));
    // Exactly one chooser per click, cancelled or not.
    ASSERT_EQ(choosers.size(), 1u);
    const op::FileChooser& expected = c.button == op::kFirmwareLoad ? op::kFirmwareChooser : op::kJournalChooser;
    EXPECT_EQ(choosers[0].owner, window);
    EXPECT_EQ(choosers[0].title, WideFromUtf8(expected.title));
    EXPECT_EQ(choosers[0].filter,
              WideFromUtf8(expected.filterName) + std::wstring(1, L'\0') + WideFromUtf8(expected.pattern));
    EXPECT_EQ(choosers[0].flags, 0x1804u);
    EXPECT_EQ(choosers[0].room, 259u);
    EXPECT_FALSE(choosers[0].defaultExtension) << "the loaders add the extension themselves";
    // A box is expected only where the case names one, and then only one.
    ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(boxes[0].owner, window);
      EXPECT_EQ(boxes[0].text, c.box->text);
      EXPECT_EQ(boxes[0].title, c.box->title);
      EXPECT_EQ(boxes[0].type, c.box->type);
    }
    // Null version: the case is a journal command and does not touch the firmware version.
    if (c.version != nullptr) {
      ::SendMessageW(window, WM_TIMER, 0, 0);
      EXPECT_EQ(Edit(*dialog, op::kFirmwareVersion), std::wstring(c.version));
    }
  }

  boxes.clear();
  // The journal write position is moved off zero, so the erase is seen putting it back.
  dialog->Line().ServedDevice().WithMemory([](MemoryStore& store) { store.AreaJ().header->writePos = 77; });
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(op::kEraseCommand, 0), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, window);
  EXPECT_EQ(boxes[0].text, WideFromUtf8("Память эмулятора KPX стёрта."));
  EXPECT_EQ(boxes[0].title, WideFromUtf8("Сообщение"));
  EXPECT_EQ(boxes[0].type, UINT{MB_OK | MB_ICONINFORMATION});
  ::SendMessageW(window, WM_TIMER, 0, 0);
  EXPECT_EQ(Edit(*dialog, op::kJournalWrite), L"0");
}

TEST_F(Win32WindowTest, SavingTheLogAsksForAFileAndWritesEveryLine) {
  test::TempDir files;
  auto dialog = Open({});
  HWND window = dialog->Window();
  const auto ping = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
  // One ping gives two rows, a command and its OK.
  dialog->Line().ServedDevice().OnReceive(ping.data(), static_cast<std::uint32_t>(ping.size()));
  ASSERT_TRUE(PumpUntil(window, [&] { return Rows(*dialog) == 2; }));
  const op::LogStore& store = dialog->EventLog().Store();
  // The expected file is the two lines formatted with the stored times, so its content can be
  // compared byte for byte.
  const std::string lines = records::FormatLogLine(store.Time(0), LOG_COMMAND, "KPX_CMD_PING") +
                            records::FormatLogLine(store.Time(1), LOG_OK, "OK");

  const std::wstring folder = files.path.wstring() + L"\\";
  struct Case {
    const char* name;
    std::wstring chosen;
    bool written;
    bool refused;
  };
  // A cancel writes nothing and shows no box; a folder that is not there shows an error box.
  const Case cases[] = {
      {"cancelled", L"", false, false},
      {"under a Cyrillic name", folder + L"журнал.log", true, false},
      {"in a folder that is not there", folder + L"нет\\run.log", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    savers.clear();
    boxes.clear();
    chosen = c.chosen;
    ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(op::kSaveLogCommand, 0), 0);
    ASSERT_EQ(savers.size(), 1u);
    EXPECT_EQ(savers[0].owner, window);
    EXPECT_EQ(savers[0].title, WideFromUtf8(op::kLogChooser.title));
    EXPECT_EQ(savers[0].filter, WideFromUtf8(op::kLogChooser.filterName) + std::wstring(1, L'\0') +
                                    WideFromUtf8(op::kLogChooser.pattern));
    EXPECT_EQ(savers[0].flags,
              DWORD{OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_NOREADONLYRETURN | OFN_HIDEREADONLY});
    EXPECT_EQ(savers[0].room, 259u);
    // The existing message already gives the reason for requiring a default extension.
    EXPECT_TRUE(savers[0].defaultExtension) << "the dialog adds .log, and asks before replacing that file";
    if (c.written) {
      // The file is read back under its Cyrillic name and must hold every line.
      const auto bytes = test::ReadFileBytes(std::filesystem::path(c.chosen));
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), lines);
    }
    ASSERT_EQ(boxes.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      // The box text starts with the path and a newline; the system's reason follows, so only the
      // prefix and a longer length are checked.
      const std::wstring named = WideFromUtf8("Невозможно сохранить журнал в файл: ") + c.chosen + L"\n";
      EXPECT_EQ(boxes[0].owner, window);
      EXPECT_EQ(boxes[0].text.substr(0, named.size()), named);
      EXPECT_GT(boxes[0].text.size(), named.size()) << "the system's reason";
      EXPECT_EQ(boxes[0].title, WideFromUtf8("Ошибка"));
      EXPECT_EQ(boxes[0].type, UINT{MB_OK | MB_ICONERROR});
    }
  }
}

// The journals go into the chosen folder, newest first, under a Cyrillic name too; the box says how
// many and where, that there are none, or what failed.
TEST_F(Win32WindowTest, SavingTheJournalsAsksForAFolderAndWritesEachJournal) {
  test::TempDir files;
  auto dialog = Open({});
  HWND window = dialog->Window();
  // A folder with a Cyrillic name, made beforehand, since the chooser hook only returns a path.
  const std::filesystem::path folder = files.path / L"журналы";
  std::filesystem::create_directories(folder);
  // Each later save command is answered with this folder.
  chosen = folder.wstring();
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(op::kSaveJournalsCommand, 0), 0);
  ASSERT_EQ(folderChoosers.size(), 1u);
  EXPECT_EQ(folderChoosers[0], std::make_pair(window, WideFromUtf8(op::kJournalsFolderTitle)));
  ASSERT_EQ(boxes.size(), 1u);
  // Nothing loaded yet, so the box says so and no files are written.
  EXPECT_EQ(boxes[0].text, WideFromUtf8("В памяти эмулятора нет журналов."));
  EXPECT_EQ(boxes[0].type, UINT{MB_OK | MB_ICONINFORMATION});

  std::vector<std::vector<std::uint8_t>> journals;
  for (std::uint32_t load = 0; load < 2; ++load) {
    // Each journal has its own pattern, so the files can be told apart.
    journals.push_back(test::PatternBytes(KPX_JOURNAL_SIZE, load + 1));
    test::WriteFileBytes(files / "in.jur", journals.back());
    ASSERT_EQ(dialog->Line().ServedDevice().LoadJournalFile(files / "in.jur").status, ImageStatus::Done);
  }
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(op::kSaveJournalsCommand, 0), 0);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, WideFromUtf8("Сохранено журналов: 2, в папку ") + folder.wstring());
  EXPECT_EQ(boxes[1].title, WideFromUtf8("Сообщение"));
  // Newest first: journal-01 holds the second journal loaded, journal-02 the first.
  EXPECT_TRUE(test::ReadFileBytes(folder / "journal-01.jur") == journals[1]);
  EXPECT_TRUE(test::ReadFileBytes(folder / "journal-02.jur") == journals[0]);

  test::WriteFileBytes(files / "file", {1});
  // A plain file chosen as the folder, which must end in an error box.
  chosen = (files / "file").wstring();
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(op::kSaveJournalsCommand, 0), 0);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].title, WideFromUtf8("Ошибка"));
  EXPECT_EQ(boxes[2].type, UINT{MB_OK | MB_ICONERROR});

  chosen.clear();
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(op::kSaveJournalsCommand, 0), 0);
  // An empty path, as a cancelled chooser gives, adds no box.
  EXPECT_EQ(boxes.size(), 3u) << "a cancelled chooser saves nothing";
}

TEST_F(Win32WindowTest, EveryRoadOutClosesThePortFirst) {
  // A key as the dialog manager meets it: at the control that has the keyboard.
  const auto Key = [](WPARAM key) {
    // Posted, not sent: IsDialogMessageW only sees messages that come through the queue, so
    // PumpUntil turns Enter and Esc into dialog commands.
    return [key](HWND window) { ::PostMessageW(::GetDlgItem(window, op::kPortCombo), WM_KEYDOWN, key, 0); };
  };
  struct Road {
    const char* name;
    std::function<void(HWND window)> take;
  };
  const Road roads[] = {
      {"title bar", [](HWND window) { ::SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"Выход", [](HWND window) { ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(op::kExitCommand, 0), 0); }},
      {"Enter", Key(VK_RETURN)},
      {"Esc", Key(VK_ESCAPE)},
      {"end of the session",
       [](HWND window) {
         // WM_QUERYENDSESSION must answer TRUE, or the session would not end.
         EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
         ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto dialog = Open({Port(kLine, false)});
    HWND window = dialog->Window();
    ASSERT_TRUE(dialog->Line().IsOpen());
    road.take(window);
    // Each way out must destroy the window within PumpUntil's five seconds.
    EXPECT_TRUE(PumpUntil(window, [&] { return !::IsWindow(window); })) << "the dialog did not end";
    // Once the window is gone, the port must be closed and port control off.
    EXPECT_FALSE(dialog->Line().IsOpen());
    EXPECT_FALSE(dialog->Line().PortControlOn());
  }
}

// Global because a timer procedure without a window carries no context, and a lambda that captures
// nothing is the only kind that converts to TIMERPROC.
COndrixDlg* runningModal = nullptr;

TEST_F(Win32WindowTest, TheModalDialogEndsOnEscWithThePortClosed) {
  // The real hooks, with only the port listing replaced.
  WindowHooks hooks = WindowHooks::Defaults();
  hooks.listPorts = [](PortList& list) { list = {Port(kLine, false)}; };
  COndrixDlg dialog(images.path, std::move(hooks));
  runningModal = &dialog;
  // A thread timer every 200 ms that fires inside DoModal's own loop and posts Esc to the combo
  // once the port is open, ending the modal run.
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 200, [](HWND, UINT, UINT_PTR, DWORD) {
    if (runningModal->Line().IsOpen()) {
      ::PostMessageW(::GetDlgItem(runningModal->Window(), op::kPortCombo), WM_KEYDOWN, VK_ESCAPE, 0);
    }
  });
  // Esc ends the modal dialog with IDCANCEL.
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  ::KillTimer(nullptr, timer);
  EXPECT_FALSE(dialog.Line().IsOpen());
  // The modal run leaves the window destroyed, not just hidden.
  EXPECT_FALSE(::IsWindow(dialog.Window()));
}

TEST_F(Win32WindowTest, ChoosingAnotherPortReopensThere) {
  auto dialog = Open({Port(kLine, false), Port(kPeer, false)});
  HWND window = dialog->Window();
  HWND combo = ::GetDlgItem(window, op::kPortCombo);
  ::SendMessageW(combo, CB_SETCURSEL, 1, 0);
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(op::kPortCombo, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(op::kPortCombo, CBN_SELENDOK), reinterpret_cast<LPARAM>(combo));
  EXPECT_EQ(dialog->PortCombo().lastSelection, 1);
  ASSERT_TRUE(dialog->Line().IsOpen());
  // The controller takes the end the dialog has just let go of; an answered ping shows the dialog
  // reopened on the other end.
  test::ControllerEnd controller(kLine);
  ASSERT_TRUE(controller.opened);
  ASSERT_TRUE(controller.Send(MakeFrame(KPX_CMD_PING, {0x12, 0x34})));
  EXPECT_EQ(controller.Receive(10, 5s), MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
}

TEST_F(Win32WindowTest, TheServiceChordShowsTheFirmwareButton) {
  auto dialog = Open({});
  HWND button = ::GetDlgItem(dialog->Window(), op::kFirmwareLoad);
  struct Step {
    std::set<int> keys;
    bool shown;
  };
  // Only F9, F11 and F12 held together show the button; letting go of any of them hides it again.
  const Step steps[] = {{{}, false},
                        {{VK_F9, VK_F11}, false},
                        {{VK_F9, VK_F11, VK_F12}, true},
                        {{VK_F9, VK_F12}, false},
                        {{VK_F9, VK_F11, VK_F12}, true},
                        {{}, false}};
  for (const Step& step : steps) {
    held = step.keys;
    ::SendMessageW(dialog->Window(), WM_TIMER, 0, 0);
    // Each step sends WM_TIMER, which reads the keys through the hook and updates the button.
    EXPECT_EQ(::IsWindowVisible(button) != FALSE, step.shown) << step.keys.size() << " keys held";
  }
}

// The service chord as the window reads it: from the keys that reached its own thread, whatever
// another thread holds. (Wine brings a thread's keys into step with the system's whenever the
// thread is between input messages, so keys typed into another program's window cannot be shown
// staying out here; keys held in another thread's own state stand for them.)
TEST_F(Win32WindowTest, TheServiceChordCountsOnlyTheWindowThreadsKeys) {
  // Set before Open, so the dialog reads the real keyboard through the default key hook.
  systemKeyboard = true;
  auto dialog = Open({});
  HWND button = ::GetDlgItem(dialog->Window(), op::kFirmwareLoad);
  const auto Shown = [&] {
    ::SendMessageW(dialog->Window(), WM_TIMER, 0, 0);
    return ::IsWindowVisible(button) != FALSE;
  };
  BYTE chord[256]{};
  // SetKeyboardState takes 256 key states with the high bit set for a key that is down.
  for (int key : {VK_F9, VK_F11, VK_F12}) chord[key] = 0x80;

  // `holding` tells this thread the keys are set in the other one; `done` keeps the other thread,
  // and so its key state, alive until the check is over.
  std::latch holding(1);
  std::latch done(1);
  std::thread other([&] {
    MSG message;
    // The thread's input state comes with its message queue.
    ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    ::SetKeyboardState(chord);
    // Checked inside the other thread, so a failure below cannot come from the keys never being
    // held at all.
    EXPECT_NE(::GetKeyState(VK_F12) & 0x8000, 0) << "the other thread does not hold the keys";
    holding.count_down();
    done.wait();
  });
  // Pumping the while: the other thread's input calls may wait on this thread's windows.
  while (!holding.try_wait()) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    // A short sleep keeps the wait from spinning at full speed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Checked while the other thread still holds all three keys.
  EXPECT_FALSE(Shown()) << "keys held by another thread";
  done.count_down();
  other.join();

  ::SetKeyboardState(chord);
  // The same chord set in the window's own thread must show the button.
  EXPECT_TRUE(Shown()) << "keys held by the window's thread";
  // Clearing F11 alone breaks the chord.
  chord[VK_F11] = 0;
  ::SetKeyboardState(chord);
  EXPECT_FALSE(Shown()) << "F11 let go";
}

TEST_F(Win32WindowTest, ThePortComboDrawsTheMarkAndTheName) {
  auto dialog = Open({Port("COM1", false), Port("COM3", true), Port("COM4", false)});
  CComboSerial& combo = dialog->PortCombo();
  EXPECT_EQ(combo.GetPortInfo(1).portName, "COM3");
  // An index beyond the list gives an empty port record instead of failing.
  EXPECT_EQ(combo.GetPortInfo(7).friendlyName, "");

  constexpr COLORREF kPaper = RGB(255, 255, 255);
  // Draws one item into a 200 by 20 memory bitmap, copies its 4000 pixels, frees the GDI objects
  // and returns a lookup. Pixel (8, 10), for example, is entry 10 * 200 + 8 = 2008.
  const auto Draw = [&](int index, bool selected) {
    HDC screen = ::GetDC(nullptr);
    HDC dc = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, 200, 20);
    ::ReleaseDC(nullptr, screen);
    HGDIOBJ previous = ::SelectObject(dc, bitmap);
    ::SetBkColor(dc, kPaper);
    ::SetTextColor(dc, RGB(0, 0, 0));
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_COMBOBOX;
    item.itemID = static_cast<UINT>(index);
    item.itemState = selected ? ODS_SELECTED : 0;
    item.hDC = dc;
    item.rcItem = {0, 0, 200, 20};
    combo.DrawItem(item);
    // DrawItem must give back the colours it changed in the DC.
    EXPECT_EQ(::GetBkColor(dc), kPaper) << "colours not given back";
    std::vector<COLORREF> pixels;
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 200; ++x) pixels.push_back(::GetPixel(dc, x, y));
    }
    ::SelectObject(dc, previous);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
    return [pixels](int x, int y) { return pixels[static_cast<std::size_t>(y * 200 + x)]; };
  };
  const COLORREF highlight = ::GetSysColor(COLOR_HIGHLIGHT);
  // A free port's mark is drawn green at (8, 10); a held port's is red.
  EXPECT_EQ(Draw(0, false)(8, 10), RGB(0, 255, 0));
  const auto busy = Draw(1, false);
  EXPECT_EQ(busy(8, 10), RGB(255, 0, 0));
  bool text = false;
  // Every non-white pixel from x = 16 on must lie at x 20 or more, so the mark stays left of 16
  // and the name starts 20 pixels in.
  for (int x = 16; x < 200; ++x) {
    for (int y = 0; y < 20; ++y) {
      if (busy(x, y) == kPaper) continue;
      EXPECT_GE(x, 20) << "the name starts 20 pixels in";
      text = true;
    }
  }
  EXPECT_TRUE(text) << "no name drawn";
  const auto selected = Draw(1, true);
  EXPECT_EQ(selected(8, 10), RGB(255, 0, 0));
  // A selected item is filled with the system highlight colour right up to its far edge.
  EXPECT_EQ(selected(195, 2), highlight);
  const auto none = Draw(-1, true);
  // Index -1 draws only the selected fill, with no mark where the mark would be.
  EXPECT_EQ(none(8, 10), highlight) << "no item: the fill alone";
}

}  // namespace
}  // namespace kpx::app
