#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace kpx::records {

// Writes the whole text to the stream's file, past stdio's buffer. Once `stopping` says so, a
// reader that has stopped reading keeps it for a bounded time only. False, with the system's
// reason, when the file refuses the text (a full disk, a reader gone) or the time ran out.
bool WriteToStream(std::FILE* stream, std::string_view text, const std::function<bool()>& stopping,
                   std::string& reason);

// The same for text of whole lines. Where a regular file refuses the text part-way (a full disk),
// the part of a line that it took is taken back, so that the file still ends with a whole line.
bool WriteLinesToStream(std::FILE* stream, std::string_view text, const std::function<bool()>& stopping,
                        std::string& reason);

// Whether the stream is the system journal's stream for this service: JOURNAL_STREAM, which the
// service manager sets to the device and inode of the stream it connected, names the stream's file.
// Standard output redirected elsewhere by the service's own command line is not.
bool StreamIsJournal(std::FILE* stream);

// For a write that may wait only briefly for a reader that stopped reading: the first line of a
// file, a capture's header.
inline const std::function<bool()> kAtOnce = [] { return true; };

}  // namespace kpx::records
