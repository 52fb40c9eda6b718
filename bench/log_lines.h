#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "operator/log_store.h"

namespace kpx::bench {

// Lines as a busy line writes them: a command and its outcome, in turn.
inline std::vector<op::LogLine> Batch(int first, int count) {
  std::vector<op::LogLine> lines;
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = first; i < first + count; ++i) {
    if (i % 2 == 0) {
      lines.push_back({LOG_COMMAND, "KPX_CMD_RDBLOCK L=0", std::chrono::system_clock::now()});
    } else {
      lines.push_back(
          {LOG_OK, "OK+DATA L=64 D={0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF, ...}", std::chrono::system_clock::now()});
    }
  }
  return lines;
}

}  // namespace kpx::bench
