/*
 * Gives combo boxes a remembered confirmed selection and, for the port choice, a vector of port
 * records drawn by hand. Items are added through AddPort, so each combo index matches the same
 * index in ports. DrawItem reads the record back by that index, fills the item's rectangle, writes
 * the name after an indent and paints a coloured mark at the left.
 */
#include "app_win32/combo_serial.h"

#include "platform/win32_text.h"

namespace kpx::app {
namespace {

constexpr int kMarkWidth = 16;
constexpr int kTextIndent = 20;

}  // namespace

int CMemCombobox::Selection() const {
  // Without a window the remembered value stands in, so the choice can be read before the control
  // exists.
  if (combo == nullptr) return lastSelection;
  return static_cast<int>(::SendMessageW(combo, CB_GETCURSEL, 0, 0));
}

void CMemCombobox::Select(int index) { ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0); }

// Remembers the selection only when the operator confirms it, not on every change while the list
// is open.
void CMemCombobox::OnSelendok() { lastSelection = static_cast<int>(::SendMessageW(combo, CB_GETCURSEL, 0, 0)); }

int CComboSerial::AddPort(const serial::SSerInfo& record) {
  ports.push_back(record);
  const std::wstring name = platform::WideFromUtf8(record.friendlyName);
  return static_cast<int>(::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str())));
}

serial::SSerInfo CComboSerial::GetPortInfo(int index) const {
  // A negative or too large index yields a default record instead of reading outside the vector.
  if (index < 0 || static_cast<std::size_t>(index) >= ports.size()) return {};
  return ports[static_cast<std::size_t>(index)];
}

void CComboSerial::DrawItem(const DRAWITEMSTRUCT& item) const {
  // The item of the empty selection field comes as -1.
  const int index = static_cast<int>(item.itemID);
  const serial::SSerInfo port = GetPortInfo(index);
  HDC dc = item.hDC;
  const COLORREF oldText = ::GetTextColor(dc);
  const COLORREF oldBack = ::GetBkColor(dc);
  COLORREF fill = oldBack;
  if ((item.itemState & ODS_SELECTED) != 0) {
    ::SetTextColor(dc, ::GetSysColor(COLOR_HIGHLIGHTTEXT));
    fill = ::GetSysColor(COLOR_HIGHLIGHT);
    ::SetBkColor(dc, fill);
  }
  RECT whole = item.rcItem;
  ::ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &whole, nullptr, 0, nullptr);

  if (index != -1) {
    std::wstring text = platform::WideFromUtf8(port.friendlyName);
    RECT textPlace = whole;
    // The text starts 20 pixels in, past the 16-pixel mark.
    textPlace.left += kTextIndent;
    ::DrawTextW(dc, text.data(), static_cast<int>(text.size()), &textPlace, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    HBRUSH mark = ::CreateSolidBrush(port.unavailable ? RGB(255, 0, 0) : RGB(0, 255, 0));
    // The brush is selected only for the rectangle, then the old object is restored before the
    // brush is deleted.
    HGDIOBJ previous = ::SelectObject(dc, mark);
    ::Rectangle(dc, whole.left, whole.top, whole.left + kMarkWidth, whole.bottom);
    ::SelectObject(dc, previous);
    ::DeleteObject(mark);
  }
  ::SetTextColor(dc, oldText);
  ::SetBkColor(dc, oldBack);
}

}  // namespace kpx::app
