#pragma once

#include <cstdio>
#include <cstdlib>

namespace kpx::fuzz {

// Crashes the run with the reason, so that libFuzzer keeps the input. On stderr: abort does not
// flush what stdout buffers, and the runs write into a log file.
[[noreturn]] inline void Fail(const char* reason) {
  std::fprintf(stderr, "invariant broken: %s\n", reason);
  std::abort();
}

}  // namespace kpx::fuzz
