#pragma once

#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "fuzz_fail.h"
#include "protocol/device.h"
#include "support/temp_dir.h"

namespace kpx::fuzz {

class DiscardingSink : public LogSink {
 public:
  void Post(LogLevel, std::string) noexcept override {}
};

// Every reply checked as the device hands it over.
class CheckedReplies : public ReplySink {
 public:
  void Reply(const std::uint8_t* data, std::uint32_t count, std::chrono::milliseconds) override {
    const FrameCut cut = CutFrame(data, count);
    if (cut.kind != FrameCut::Valid || cut.length != count) Fail("malformed reply frame");
    const std::uint8_t status = FrameView{data}.Code();
    if (status != KPX_REPLY_DATA && status != KPX_REPLY_OK && status != KPX_REPLY_ERROR && status != KPX_REPLY_PING) {
      Fail("unknown reply status");
    }
  }
};

// The sinks are a base before the device, so that they exist when it is built.
struct FuzzSinks {
  DiscardingSink log;
  CheckedReplies replies;
};

// The device on images in a temporary folder, every reply checked.
class CheckedEngine : private FuzzSinks, public Device {
 public:
  explicit CheckedEngine(const std::filesystem::path& folder) : Device(folder, FuzzSinks::log, FuzzSinks::replies) {
    // The mapping rounds up to whole pages: the bytes past each area would pass unnoticed, so
    // AddressSanitizer is told that they are out of bounds.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    WithMemory([&](MemoryStore& store) {
      for (const AreaId id : {AreaId::F, AreaId::J, AreaId::U}) {
        MemoryArea& area = store.Area(id);
        const auto end = reinterpret_cast<std::uintptr_t>(area.data + area.size);
        const std::uintptr_t pageEnd = (end + page - 1) / page * page;
        ASAN_POISON_MEMORY_REGION(area.data + area.size, pageEnd - end);
      }
    });
  }

  // A fresh line: what waits in the receive buffer from the last input goes.
  void NewLine() { OnLineOpened(); }
};

// One engine for the whole run: opening and mapping the images per input would dominate.
inline CheckedEngine& Engine() {
  static test::TempDir folder;
  static CheckedEngine engine(folder.path);
  return engine;
}

// Feeds `size` bytes in chunks whose sizes come from `seed`, calling `check` after each chunk.
template <typename Check>
void FeedInChunks(CheckedEngine& engine, const std::uint8_t* data, std::size_t size, std::uint32_t seed, Check check) {
  std::uint32_t state = seed | 1;
  while (size > 0) {
    state = state * 1'103'515'245u + 12'345u;
    const std::size_t chunk = std::min<std::size_t>(size, 1 + (state >> 16) % 300);
    engine.OnReceive(data, static_cast<std::uint32_t>(chunk));
    check();
    data += chunk;
    size -= chunk;
  }
}

}  // namespace kpx::fuzz
