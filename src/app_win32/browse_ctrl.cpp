/*
 * Feeds a virtual list view from a LogStore, answering each row's request instead of holding rows
 * in the control. The constructor builds the level icon list, and Attach must come before the
 * other calls because they all send to the stored window. AddItems grows the store and the
 * control's item count together, and OnGetDispInfo reads each requested row back from the store.
 * The wide text of the last row asked for lives in a member, so the pointer handed to the control
 * stays valid after the handler returns.
 */
#include "app_win32/browse_ctrl.h"

#include "operator/dialog_template.h"
#include "platform/win32_text.h"

namespace kpx::app {
namespace {

constexpr int kIconSize = 16;
constexpr int kHeaderMargin = 15;

}  // namespace

CBrowseCtrl::CBrowseCtrl() {
  images = ::ImageList_Create(kIconSize, kIconSize, ILC_COLOR32, 4, 4);
  ::ImageList_SetBkColor(images, RGB(op::kLogBackgroundRed, op::kLogBackgroundGreen, op::kLogBackgroundBlue));
  for (const int id : op::kLevelIcons) {
    // Shared: the system frees the icon with the program, and the list keeps its own copy.
    auto* icon = static_cast<HICON>(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, kIconSize, kIconSize, LR_SHARED));
    ::ImageList_AddIcon(images, icon);
  }
}

CBrowseCtrl::~CBrowseCtrl() { ::ImageList_Destroy(images); }

void CBrowseCtrl::Attach(HWND control) {
  list = control;
  // Double-buffered: lines arriving many times a second would make the rows flicker.
  const LPARAM styles = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;
  ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, static_cast<WPARAM>(-1), styles);
  // The dialog outlives the list's window and destroys the image list itself.
  ::SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
}

int CBrowseCtrl::InsertColumn(const std::string& header) {
  std::wstring text = platform::WideFromUtf8(header);
  LVCOLUMNW column{};
  column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
  column.fmt = LVCFMT_LEFT;
  column.pszText = text.data();
  // The header's width in the list's font plus the margin: 85 pixels of text gives a 100-pixel
  // column.
  column.cx = static_cast<int>(::SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str()))) +
              kHeaderMargin;
  const auto index = static_cast<int>(
      ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(columnCounter), reinterpret_cast<LPARAM>(&column)));
  // Only a successful insert advances the counter, so the next column goes right after the last
  // one that exists.
  if (index >= 0) ++columnCounter;
  return index;
}

void CBrowseCtrl::AddItems(const std::vector<op::LogLine>& lines) {
  if (lines.empty()) return;
  store.Append(lines);
  // The store's total, not the batch size, because the control's count covers every line kept so
  // far; count - 1 is the newest row.
  const auto count = static_cast<WPARAM>(store.Size());
  ::SendMessageW(list, LVM_SETITEMCOUNT, count, LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
  ::SendMessageW(list, LVM_ENSUREVISIBLE, count - 1, TRUE);
}

void CBrowseCtrl::OnGetDispInfo(NMLVDISPINFOW& request) {
  LVITEMW& item = request.item;
  // A row outside the store gets neither text nor image.
  if (item.iItem < 0 || static_cast<std::size_t>(item.iItem) >= store.Size()) return;
  const auto line = static_cast<std::size_t>(item.iItem);
  if ((item.mask & LVIF_TEXT) != 0) {
    shown = platform::WideFromUtf8(store.Text(line));
    item.pszText = shown.data();
  }
  // The level's numeric value is the image index, so the icons must be added in level order.
  if ((item.mask & LVIF_IMAGE) != 0) item.iImage = static_cast<int>(store.Level(line));
}

}  // namespace kpx::app
