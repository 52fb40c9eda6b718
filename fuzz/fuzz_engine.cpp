// Arbitrary bytes in arbitrary chunks through the engine, on images that it formatted itself:
// every reply well formed, every cursor within its area's rules, every journal index in 0 … 14.
#include "fuzz_support.h"

namespace {

void CheckCursors(kpx::MemoryStore& store) {
  using kpx::AreaId;
  for (const AreaId id : {AreaId::F, AreaId::J, AreaId::U}) {
    const kpx::MemoryArea& area = store.Area(id);
    const kpx::AreaHeader& h = *area.header;
    // A U start may place the cursors up to block 255; the next access wraps.
    const std::uint32_t limit = id == AreaId::U ? 255 * kpx::KPX_UBLOCK_SIZE : area.size;
    if (h.readPos > limit || h.writePos > limit || h.readStart > limit || h.writeStart > limit) {
      kpx::fuzz::Fail("cursor beyond its area");
    }
    if (h.readJournal < 0 || h.readJournal > 14 || h.writeJournal < 0 || h.writeJournal > 14) {
      kpx::fuzz::Fail("journal index outside 0 … 14");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto& engine = kpx::fuzz::Engine();
  engine.NewLine();
  engine.WithMemory([](kpx::MemoryStore& store) {
    for (const auto id : {kpx::AreaId::F, kpx::AreaId::J, kpx::AreaId::U}) store.Area(id).Format();
    store.StartJ();
  });
  const std::uint32_t seed = data[0] | (std::uint32_t{data[1]} << 8);
  kpx::fuzz::FeedInChunks(engine, data + 2, size - 2, seed,
                          [&] { engine.WithMemory([](kpx::MemoryStore& store) { CheckCursors(store); }); });
  return 0;
}
