#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/log_sink.h"

namespace kpx::app {

// The event log's lines, kept compactly for runs of days: the texts of all lines back to back in
// one UTF-8 buffer, an offset and a level per line. A QString is made only for a row on screen.
//
// Threading: UI thread only.
class LogModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  struct Line {
    LogLevel level;
    std::string text;
  };

  explicit LogModel(QObject* parent = nullptr);

  // Appends the lines at the end, in order.
  void Append(const std::vector<Line>& lines);
  void SetHeaderText(const QString& text) { header = text; }
  QString Text(int row) const;
  LogLevel Level(int row) const { return static_cast<LogLevel>(levels[static_cast<std::size_t>(row)]); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::string texts;
  std::vector<std::uint64_t> ends;  // end of each line's text in `texts`
  std::vector<std::uint8_t> levels;
  std::array<QIcon, 4> icons;
  QString header;
};

}  // namespace kpx::app
