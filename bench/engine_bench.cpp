// Frames per second of the device in-process: each frame goes through OnReceive, the assembler and
// ProcessFrame, with its reply built and handed to a reply sink and both log lines formatted and
// handed to the log sink.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "protocol/device.h"
#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace {

using kpx::test::MakeFrame;

// Takes each line as a real sink would (the text is moved out) and drops it.
class DiscardingSink : public kpx::LogSink {
 public:
  void Post(kpx::LogLevel, std::string text) noexcept override { benchmark::DoNotOptimize(text.data()); }
};

// Takes each reply as a line would (a copy into its queue) and drops it.
class DiscardingReplies : public kpx::ReplySink {
 public:
  void Reply(const std::uint8_t* bytes, std::uint32_t count, std::chrono::milliseconds) override {
    std::memcpy(queue.data(), bytes, count);
    benchmark::DoNotOptimize(queue.data());
  }

 private:
  std::array<std::uint8_t, kpx::KPX_MAX_FRAME> queue{};
};

void RunFrames(benchmark::State& state, std::uint8_t selectCode, const std::vector<std::uint8_t>& request) {
  kpx::test::TempDir folder;
  DiscardingSink sink;
  DiscardingReplies replies;
  kpx::Device device(folder.path, sink, replies);
  const auto select = MakeFrame(selectCode);
  device.OnReceive(select.data(), static_cast<std::uint32_t>(select.size()));
  for (auto _ : state) {
    device.OnReceive(request.data(), static_cast<std::uint32_t>(request.size()));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ping(benchmark::State& state) {
  RunFrames(state, kpx::KPX_CMD_JSTART, MakeFrame(kpx::KPX_CMD_PING, {0x12, 0x34}));
}
void BM_Read64(benchmark::State& state) { RunFrames(state, kpx::KPX_CMD_FSTART, MakeFrame(kpx::KPX_CMD_RDBLOCK)); }
void BM_Write64(benchmark::State& state) {
  RunFrames(state, kpx::KPX_CMD_JSTART, MakeFrame(kpx::KPX_CMD_WRBLOCK, std::vector<std::uint8_t>(64, 0xA5)));
}

BENCHMARK(BM_Ping);
BENCHMARK(BM_Read64);
BENCHMARK(BM_Write64);

}  // namespace

BENCHMARK_MAIN();
