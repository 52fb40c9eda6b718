#pragma once

#include <filesystem>
#include <optional>

#include "operator/log_store.h"
#include "operator/messages.h"
#include "server/line_server.h"

namespace kpx::op {

// Writes every line of the window's log to `path`, replacing what the file held: one line each,
// in the headless program's format (local time with milliseconds, level, text), UTF-8. The error
// box, with the file and the system's reason, when the file cannot be written whole; none when it
// was.
//
// Threading: the window's thread, which owns the store; the serving thread goes on meanwhile.
std::optional<OperatorMessage> SaveLog(const LogStore& store, const std::filesystem::path& path);

// "Сохранить журналы…" once the folder is chosen: every journal of the served memory as a journal
// file in `folder`, and the box that says how many and where, or what failed.
//
// Threading: any thread but the line's reader; the line is served on while the files are written.
OperatorMessage SaveJournals(LineServer& line, const std::filesystem::path& folder);

}  // namespace kpx::op
