/*
 * A one-column, read-only table model over an op::LogStore. Append wraps the store's growth in
 * beginInsertRows and endInsertRows so that views learn of the new rows. data builds a row's text,
 * and picks its icon by the line's level, only when a view asks.
 */
#include "app/log_model.h"

namespace kpx::app {

LogModel::LogModel(QObject* parent) : QAbstractTableModel(parent) {
  // The image index is the level: command, OK, error, fault.
  icons = {QIcon(":/icons/132_command.svg"), QIcon(":/icons/131_ok.svg"), QIcon(":/icons/133_error.svg"),
           QIcon(":/icons/134_fault.svg")};
}

void LogModel::Append(const std::vector<op::LogLine>& lines) {
  if (lines.empty()) return;
  const int first = rowCount();
  // The new rows run from first to first+n-1: with 10 rows and 3 lines, rows 10 to 12 are
  // inserted.
  beginInsertRows({}, first, first + static_cast<int>(lines.size()) - 1);
  store.Append(lines);
  endInsertRows();
}

QString LogModel::Text(int row) const {
  const std::string_view text = store.Text(static_cast<std::size_t>(row));
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

int LogModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(store.Size());
}

int LogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant LogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  switch (role) {
    case Qt::DisplayRole: return Text(index.row());
    case Qt::DecorationRole: {
      const auto level = static_cast<std::size_t>(Level(index.row()));
      // A level outside the four icons gets no icon rather than an out-of-range read.
      return level < icons.size() ? QVariant(icons[level]) : QVariant();
    }
    default: return {};
  }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole) return header;
  return {};
}

}  // namespace kpx::app
