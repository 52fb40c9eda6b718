// Arbitrary bytes as a version block: an answer or none, never a read outside the block.
#include "version/resource_ver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kpx::version::CFwResourceVer reader(std::vector<std::uint8_t>(data, data + size));
  const std::string text = kpx::version::VersionText(reader);
  if (text.empty() && reader.productVersion.empty()) __builtin_trap();
  std::span<const std::uint8_t> value;
  kpx::version::VersionBlock(std::span(data, size)).QueryValue("\\", value);
  return 0;
}
