#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <array>
#include <vector>

#include "operator/log_store.h"

namespace kpx::app {

// The event log's lines for the list: a view of the compact line store, which makes a QString
// only for a row on screen.
//
// Threading: UI thread only.
class LogModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit LogModel(QObject* parent = nullptr);

  // Appends the lines at the end, in order.
  void Append(const std::vector<op::LogLine>& lines);
  void SetHeaderText(const QString& text) { header = text; }
  QString Text(int row) const;
  LogLevel Level(int row) const { return store.Level(static_cast<std::size_t>(row)); }
  const op::LogStore& Store() const { return store; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  op::LogStore store;
  std::array<QIcon, 4> icons;
  QString header;
};

}  // namespace kpx::app
