#pragma once

#include <QTableView>
#include <vector>

#include "app/log_model.h"

namespace kpx::app {

// The event log list: one column of lines, each with its level's icon, grid lines, full-row
// selection. Only ever appended to; after every batch it scrolls to the newest line.
//
// A table with fixed row heights over LogModel, because a list view lays out every row again on
// each insert, which at a million lines costs tens of milliseconds per line.
class CBrowseCtrl : public QTableView {
  Q_OBJECT

 public:
  explicit CBrowseCtrl(QWidget* parent = nullptr);

  void AddItems(const std::vector<op::LogLine>& lines);
  // Names the list's one column and counts it, as the dialog's set-up expects.
  int InsertColumn(const QString& header);

  LogModel& Model() { return model; }
  int ColumnCounter() const { return columnCounter; }

 private:
  LogModel model;
  int columnCounter = 0;
};

}  // namespace kpx::app
