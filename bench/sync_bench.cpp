// What putting acknowledged data on the disk costs. In-process: a journal written block after block,
// then its FINISHWR, on a folder on the disk and on a tmpfs, with each --sync setting; the time of
// the FINISHWR's reply and of the block writes before it. Then a whole journal written at full
// speed through the headless emulator on its pseudo-terminal, with each setting.
//
//   sync_bench [--journals N] [--runs N] [--disk DIR] [--tmpfs DIR] [--emulator PATH]
//
// DIR defaults: the current folder's disk (a folder made in it) and /dev/shm.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "memory/geometry.h"
#include "roundtrip.h"
#include "support/controller_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using kpx::SyncMode;
using namespace kpx::bench;

constexpr int kBlocksInJournal = static_cast<int>(kpx::KPX_JOURNAL_SIZE / kpx::KPX_DEFAULT_BLOCK);

class DiscardingSink : public kpx::LogSink {
 public:
  void Post(kpx::LogLevel, std::string) noexcept override {}
};

class DiscardingReplies : public kpx::ReplySink {
 public:
  void Reply(const std::uint8_t* bytes, std::uint32_t count, std::chrono::milliseconds) override {
    last.assign(bytes, bytes + count);
  }
  Bytes last;
};

// A folder of its own below `parent`, removed at the end.
class Folder {
 public:
  explicit Folder(const std::filesystem::path& parent) {
    std::random_device random;
    path = parent / ("kpx-sync-bench-" + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::filesystem::path path;
};

const char* ModeName(SyncMode mode) {
  switch (mode) {
    case SyncMode::Acknowledged: return "acknowledged";
    case SyncMode::EveryWrite: return "every-write";
    case SyncMode::Off: return "off";
  }
  return "?";
}

double Micros(Clock::duration span) { return std::chrono::duration<double, std::micro>(span).count(); }

void Feed(kpx::Device& device, const Bytes& frame) {
  device.OnReceive(frame.data(), static_cast<std::uint32_t>(frame.size()));
}

// Journals written in-process one after the other: the FINISHWR's time, and a block write's.
void InProcess(const char* where, const std::filesystem::path& parent, SyncMode mode, int journals) {
  Folder folder(parent);
  DiscardingSink sink;
  DiscardingReplies replies;
  kpx::Device device(folder.path, sink, replies);
  device.SetSync(mode);
  const Bytes start = MakeFrame(kpx::KPX_CMD_JSTART);
  const Bytes finish = MakeFrame(kpx::KPX_CMD_FINISHWR);
  std::vector<Bytes> blocks;
  for (int n = 0; n < 64; ++n) blocks.push_back(MakeFrame(kpx::KPX_CMD_WRBLOCK, Bytes(64, static_cast<std::uint8_t>(n))));
  // A first journal puts the freshly formatted area on the disk, which no later one pays again.
  std::vector<double> finishes;
  std::vector<double> writes;
  for (int journal = -1; journal < journals; ++journal) {
    Feed(device, start);
    const auto written = Clock::now();
    for (int block = 0; block < kBlocksInJournal; ++block) Feed(device, blocks[static_cast<std::size_t>(block % 64)]);
    const auto finished = Clock::now();
    Feed(device, finish);
    const auto answered = Clock::now();
    if (replies.last != MakeFrame(kpx::KPX_REPLY_OK)) {
      std::fprintf(stderr, "FINISHWR was not answered OK\n");
      std::exit(1);
    }
    if (journal < 0) continue;
    writes.push_back(Micros(finished - written) / kBlocksInJournal);
    finishes.push_back(Micros(answered - finished));
  }
  std::printf("%-6s %-13s FINISHWR reply  median %9.1f us  p90 %9.1f us   block write median %6.2f us\n", where,
              ModeName(mode), Percentile(finishes, 0.5), Percentile(finishes, 0.9), Percentile(writes, 0.5));
}

// A whole journal through the emulator's pseudo-terminal, each block's reply waited for.
void OnPty(const std::string& program, const std::filesystem::path& parent, SyncMode mode, int runs) {
  Folder folder(parent);
  HeadlessEmulator emulator(program, folder.path, {"--pty", "--sync", ModeName(mode)}, "PTY ");
  const kpx::test::ControllerLine line(emulator.Announced());
  const Bytes block = MakeFrame(kpx::KPX_CMD_WRBLOCK, Bytes(64, 0x5A));
  const auto exchange = [&](const Bytes& request) {
    if (line.Exchange(request, 6).size() != 6) {
      std::fprintf(stderr, "no reply within 5 s\n");
      std::exit(1);
    }
  };
  std::vector<double> journals;
  for (int run = -1; run < runs; ++run) {
    const auto started = Clock::now();
    exchange(MakeFrame(kpx::KPX_CMD_JSTART));
    for (int n = 0; n < kBlocksInJournal; ++n) exchange(block);
    exchange(MakeFrame(kpx::KPX_CMD_FINISHWR));
    if (run >= 0) journals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::printf("pty    %-13s whole journal   median %9.1f ms  p90 %9.1f ms\n", ModeName(mode), Percentile(journals, 0.5),
              Percentile(journals, 0.9));
}

}  // namespace

int main(int argc, char* argv[]) {
  int journals = 20;
  int runs = 5;
  std::filesystem::path disk = std::filesystem::current_path();
  std::filesystem::path tmpfs = "/dev/shm";
  std::string program = (std::filesystem::path(argv[0]).parent_path() / "kpx-emulator").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--journals") journals = std::atoi(argv[i + 1]);
    if (option == "--runs") runs = std::atoi(argv[i + 1]);
    if (option == "--disk") disk = argv[i + 1];
    if (option == "--tmpfs") tmpfs = argv[i + 1];
    if (option == "--emulator") program = argv[i + 1];
  }
  const std::array modes{SyncMode::Off, SyncMode::Acknowledged, SyncMode::EveryWrite};
  // A sync for every block costs a disk's round trip each: fewer journals tell it as well.
  const auto times = [](SyncMode mode, int count) { return mode == SyncMode::EveryWrite ? std::max(2, count / 5) : count; };
  for (const SyncMode mode : modes) InProcess("disk", disk, mode, times(mode, journals));
  for (const SyncMode mode : modes) InProcess("tmpfs", tmpfs, mode, times(mode, journals));
  for (const SyncMode mode : modes) OnPty(program, disk, mode, times(mode, runs));
  return 0;
}
