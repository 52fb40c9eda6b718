// Image headers from elsewhere, any cursor and journal index, then arbitrary frames: every reply
// well formed and no access outside the areas, whatever the headers say.
#include <cstring>

#include "fuzz_support.h"

namespace {

constexpr std::size_t kFieldsSize = 20;  // the cursors and journal indexes after `initialized`

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 * kFieldsSize + 2) return 0;
  auto& engine = kpx::fuzz::Engine();
  engine.NewLine();
  engine.WithMemory([&](kpx::MemoryStore& store) {
    std::size_t at = 0;
    for (const auto id : {kpx::AreaId::F, kpx::AreaId::J, kpx::AreaId::U}) {
      kpx::AreaHeader& header = *store.Area(id).header;
      std::memcpy(&header.readPos, data + at, kFieldsSize);
      at += kFieldsSize;
    }
  });
  data += 3 * kFieldsSize;
  size -= 3 * kFieldsSize;
  const std::uint32_t seed = data[0] | (std::uint32_t{data[1]} << 8);
  kpx::fuzz::FeedInChunks(engine, data + 2, size - 2, seed, [] {});
  return 0;
}
