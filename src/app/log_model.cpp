#include "app/log_model.h"

namespace kpx::app {

LogModel::LogModel(QObject* parent) : QAbstractTableModel(parent) {
  // The image index is the level: command, OK, error, fault.
  icons = {QIcon(":/icons/132_command.svg"), QIcon(":/icons/131_ok.svg"), QIcon(":/icons/133_error.svg"),
           QIcon(":/icons/134_fault.svg")};
}

void LogModel::Append(const std::vector<Line>& lines) {
  if (lines.empty()) return;
  const int first = rowCount();
  beginInsertRows({}, first, first + static_cast<int>(lines.size()) - 1);
  for (const Line& line : lines) {
    texts += line.text;
    ends.push_back(texts.size());
    levels.push_back(static_cast<std::uint8_t>(line.level));
  }
  endInsertRows();
}

QString LogModel::Text(int row) const {
  const auto index = static_cast<std::size_t>(row);
  const std::uint64_t begin = index == 0 ? 0 : ends[index - 1];
  return QString::fromUtf8(texts.data() + begin, static_cast<qsizetype>(ends[index] - begin));
}

int LogModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(ends.size()); }

int LogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant LogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  switch (role) {
    case Qt::DisplayRole: return Text(index.row());
    case Qt::DecorationRole: {
      const auto level = levels[static_cast<std::size_t>(index.row())];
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
