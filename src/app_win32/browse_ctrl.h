#pragma once

#include <windows.h>
// The common controls need the base types above.
#include <commctrl.h>

#include <string>
#include <vector>

#include "operator/log_store.h"

namespace kpx::app {

// The event log list: a virtual list view (owner data) over the compact line store. The control
// keeps nothing per line: it asks for the text and icon of each row it draws, and appending a
// batch is one change of the item count.
//
// Threading: the window's thread only.
class CBrowseCtrl {
 public:
  // Makes the image list of the four level icons, in level order, from the program's resources.
  CBrowseCtrl();
  ~CBrowseCtrl();
  CBrowseCtrl(const CBrowseCtrl&) = delete;
  CBrowseCtrl& operator=(const CBrowseCtrl&) = delete;

  // Grid lines, full-row selection and the image list, once the control exists.
  void Attach(HWND control);
  HWND Window() const { return list; }

  // Inserts a left-aligned column as wide as its header plus 15 pixels, at the column counter,
  // and counts it. Its index, or -1.
  int InsertColumn(const std::string& header);
  int ColumnCounter() const { return columnCounter; }

  // Appends the lines at the end and scrolls to the newest, whatever the operator scrolled to.
  void AddItems(const std::vector<op::LogLine>& lines);
  // LVN_GETDISPINFOW: the text and the level icon of one row.
  void OnGetDispInfo(NMLVDISPINFOW& request);

  const op::LogStore& Store() const { return store; }

 private:
  HWND list = nullptr;
  HIMAGELIST images = nullptr;
  op::LogStore store;
  int columnCounter = 0;
  // The text of the row asked for last: the control reads it before it asks again.
  std::wstring shown;
};

}  // namespace kpx::app
