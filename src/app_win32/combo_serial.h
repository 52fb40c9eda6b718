#pragma once

#include <windows.h>

#include <vector>

#include "serial/port_enumeration.h"

namespace kpx::app {

// A combo box that remembers the last selection the operator confirmed.
//
// Threading: the window's thread only.
class CMemCombobox {
 public:
  void Attach(HWND control) { combo = control; }
  HWND Window() const { return combo; }

  // The current selection, or lastSelection while there is no window; -1 for none.
  int Selection() const;
  void Select(int index);
  // CBN_SELENDOK, which the dialog hands back to the control.
  void OnSelendok();

  // -1 until a selection is confirmed or the dialog sets it; kept for the run only.
  int lastSelection = -1;

 protected:
  HWND combo = nullptr;
};

// The port choice: one SSerInfo per item, drawn by the dialog's WM_DRAWITEM as a red
// (unavailable) or green (free) mark followed by the port's friendly name.
class CComboSerial : public CMemCombobox {
 public:
  // The index of the new item, or a negative CB_ERR or CB_ERRSPACE.
  int AddPort(const serial::SSerInfo& record);
  // A copy of the item's record, or an empty record for an index outside the list.
  serial::SSerInfo GetPortInfo(int index) const;
  void DrawItem(const DRAWITEMSTRUCT& item) const;

  std::vector<serial::SSerInfo> ports;
};

}  // namespace kpx::app
