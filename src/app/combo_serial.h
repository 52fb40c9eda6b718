#pragma once

#include <QComboBox>
#include <QStyledItemDelegate>

#include "serial/port_enumeration.h"

namespace kpx::app {

// A combo box that remembers the last selection the operator confirmed.
class CMemCombobox : public QComboBox {
  Q_OBJECT

 public:
  explicit CMemCombobox(QWidget* parent = nullptr);

  // -1 until a selection is confirmed or the dialog sets it; kept for the run only.
  int lastSelection = -1;

 private slots:
  void OnSelendok(int index);
};

// The port choice: one SSerInfo per item, drawn as a red (unavailable) or green (free) mark
// followed by the port's friendly name.
class CComboSerial : public CMemCombobox {
  Q_OBJECT

 public:
  explicit CComboSerial(QWidget* parent = nullptr);

  int AddPort(serial::SSerInfo record);
  // A copy of the item's record, or an empty record for an index outside the list.
  serial::SSerInfo GetPortInfo(int index) const;

  // Draws item `index` (-1: none) into `rect`: the fill, the name 20 pixels in, the mark.
  void DrawItem(QPainter& painter, const QRect& rect, int index, bool selected) const;

  std::vector<serial::SSerInfo> ports;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Hands the drawing of the open list's items to CComboSerial::DrawItem.
class PortItemDelegate : public QStyledItemDelegate {
 public:
  explicit PortItemDelegate(CComboSerial& owner) : QStyledItemDelegate(&owner), combo(owner) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  const CComboSerial& combo;
};

}  // namespace kpx::app
