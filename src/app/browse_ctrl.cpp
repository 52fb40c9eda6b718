/*
 * Sets up the event log table over its own LogModel and feeds it. AddItems hands each batch to the
 * model and scrolls to the newest row, and InsertColumn sets the single header text.
 */
#include "app/browse_ctrl.h"

#include <QHeaderView>

namespace kpx::app {

CBrowseCtrl::CBrowseCtrl(QWidget* parent) : QTableView(parent) {
  setModel(&model);
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setIconSize(QSize(16, 16));
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Every row is the font's line height plus 4 pixels, and Fixed mode keeps rows from being sized
  // to their contents.
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setHighlightSections(false);
}

void CBrowseCtrl::AddItems(const std::vector<op::LogLine>& lines) {
  // An empty batch neither touches the model nor scrolls.
  if (lines.empty()) return;
  model.Append(lines);
  scrollToBottom();
}

int CBrowseCtrl::InsertColumn(const QString& header) {
  model.SetHeaderText(header);
  // The model answers only section 0, so that is the only section announced as changed.
  emit model.headerDataChanged(Qt::Horizontal, 0, 0);
  return columnCounter++;
}

}  // namespace kpx::app
