/*
 * Paints a combo box of serial ports, drawing both its closed field and its open list through the
 * one routine DrawItem so that the two match. AddPort keeps the port records in a vector in item
 * order. paintEvent and the delegate pass an item index to DrawItem, which reads the record back
 * through GetPortInfo to choose the name and the mark colour.
 */
#include "app/combo_serial.h"

#include <QPainter>
#include <QStylePainter>

namespace kpx::app {
namespace {

constexpr int kMarkWidth = 16;
constexpr int kTextIndent = 20;

}  // namespace

CMemCombobox::CMemCombobox(QWidget* parent) : QComboBox(parent) {
  connect(this, &QComboBox::activated, this, &CMemCombobox::OnSelendok);
}

// activated fires only on the user's choice, so setCurrentIndex calls leave lastSelection alone.
void CMemCombobox::OnSelendok(int /*index*/) { lastSelection = currentIndex(); }

CComboSerial::CComboSerial(QWidget* parent) : CMemCombobox(parent) { setItemDelegate(new PortItemDelegate(*this)); }

int CComboSerial::AddPort(serial::SSerInfo record) {
  ports.push_back(record);
  addItem(QString::fromStdString(record.friendlyName));
  // This index matches the record's place in ports only while items are added through AddPort
  // alone.
  return count() - 1;
}

serial::SSerInfo CComboSerial::GetPortInfo(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= ports.size()) return {};
  return ports[static_cast<std::size_t>(index)];
}

void CComboSerial::DrawItem(QPainter& painter, const QRect& rect, int index, bool selected) const {
  painter.save();
  const QPalette& colours = palette();
  painter.fillRect(rect, selected ? colours.color(QPalette::Highlight) : colours.color(QPalette::Base));
  // With no current item (-1), only the background is filled.
  if (index != -1) {
    const serial::SSerInfo port = GetPortInfo(index);
    painter.setPen(selected ? colours.color(QPalette::HighlightedText) : colours.color(QPalette::Text));
    painter.drawText(rect.adjusted(kTextIndent, 0, 0, 0), Qt::AlignVCenter | Qt::TextSingleLine,
                     QString::fromStdString(port.friendlyName));
    painter.setPen(colours.color(QPalette::WindowText));
    painter.setBrush(port.unavailable ? QColor(255, 0, 0) : QColor(0, 255, 0));
    // The mark takes the leftmost 16 pixels, leaving 4 before the name at 20. The rectangle is
    // shrunk by one pixel so that its outline stays inside the field.
    painter.drawRect(QRect(rect.left(), rect.top(), kMarkWidth, rect.height()).adjusted(0, 0, -1, -1));
  }
  painter.restore();
}

void CComboSerial::paintEvent(QPaintEvent* /*event*/) {
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  // The style draws only the frame and the arrow, so its own text and icon do not show under
  // DrawItem's.
  option.currentText.clear();
  option.currentIcon = QIcon();
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  // Focus is painted as selection.
  DrawItem(painter, field, currentIndex(), hasFocus());
}

void PortItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  combo.DrawItem(*painter, option.rect, index.row(), (option.state & QStyle::State_Selected) != 0);
}

}  // namespace kpx::app
