#include "operator/saved_log.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "records/record_file.h"
#include "records/stream_log_sink.h"

namespace kpx::op {
namespace {

// Lines go out in pieces of about this size: a log of days is hundreds of megabytes as text.
constexpr std::size_t kPiece = 1 << 20;

OperatorMessage SaveFailed(const std::filesystem::path& path, const std::string& reason) {
  return {MessageIcon::Error, "Ошибка",
          "Невозможно сохранить журнал в файл: " + records::PathText(path) + "\n" + reason};
}

}  // namespace

std::optional<OperatorMessage> SaveLog(const LogStore& store, const std::filesystem::path& path) {
  std::string reason;
  records::FilePtr file = records::OpenRecordFile(path, records::FileMode::Replace, reason);
  if (!file) return SaveFailed(path, reason);
  records::LogLineFormatter formatter;
  std::string text;
  text.reserve(kPiece + 4'096);
  for (std::size_t line = 0; line < store.Size(); ++line) {
    formatter.Append(text, store.Time(line), store.Level(line), store.Text(line));
    if (text.size() < kPiece && line + 1 < store.Size()) continue;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), file.get());
    if (written != text.size()) return SaveFailed(path, std::strerror(errno));
    text.clear();
  }
  // Whatever stdio still holds meets the full disk only here.
  if (std::fflush(file.get()) != 0) return SaveFailed(path, std::strerror(errno));
  if (std::fclose(file.release()) != 0) return SaveFailed(path, std::strerror(errno));
  return std::nullopt;
}

OperatorMessage SaveJournals(LineServer& line, const std::filesystem::path& folder) {
  return SavedJournalsMessage(line.ServedDevice().SaveJournals(folder));
}

}  // namespace kpx::op
