#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kpx::test {

// The resident memory of a process in kB, from /proc; -1 when it cannot be read.
inline long ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace kpx::test
