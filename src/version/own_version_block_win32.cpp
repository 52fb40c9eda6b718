/*
 * Returns the running program's version resource, read through the Windows version-information
 * API, and records the module's path. A path that does not fit in MAX_PATH, or a program with no
 * resource, gives std::nullopt.
 */
#include <windows.h>

#include "version/resource_ver.h"

namespace kpx::version {

std::optional<std::vector<std::uint8_t>> ReadOwnVersionBlock(std::string& moduleFileName) {
  char path[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameA(::GetModuleHandleA(nullptr), path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  moduleFileName.assign(path, length);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> block(size);
  if (!::GetFileVersionInfoA(path, 0, size, block.data())) return std::nullopt;
  return block;
}

}  // namespace kpx::version
