#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace kpx::cli {

// Writes the whole text to the stream's file, past stdio's buffer. Once `stopping` says so, a
// reader that has stopped reading keeps it for a bounded time only.
void WriteToStream(std::FILE* stream, const std::string& text, const std::function<bool()>& stopping);

}  // namespace kpx::cli
