// A million frames of mixed commands through the headless emulator over its pseudo-terminal:
// every reply checked, the emulator's resident memory sampled as it goes.
//   soak_bench [--frames N] [--emulator PATH]
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/process_memory.h"
#include "support/recording_device.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

using kpx::test::Bytes;
using kpx::test::MakeFrame;
using kpx::test::ResidentKilobytes;

}  // namespace

// Options are read in name-value pairs; a name without a following value is ignored.
int main(int argc, char* argv[]) {
  long frames = 1'000'000;
  std::string program = (std::filesystem::path(argv[0]).parent_path() / "kpx-emulator").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--emulator") == 0) program = argv[i + 1];
  }

  kpx::test::TempDir folder;
  // The image is loaded by a separate emulator run before the headless one starts, so every
  // RDBLOCK reply can be checked against these exact bytes.
  const Bytes firmware = kpx::test::PatternBytes(kpx::KPX_AREA_F_SIZE, 77);
  kpx::test::WriteFileBytes(folder / "firmware.bin", firmware);
  if (kpx::test::RunCommand(program + " --data-dir " + (folder / "data").string() + " --load-firmware " +
                                (folder / "firmware.bin").string(),
                            folder.path)
          .status != 0) {
    std::fprintf(stderr, "cannot load the firmware image\n");
    return 1;
  }
  kpx::test::ChildProcess emulator({program, "--headless", "--data-dir", (folder / "data").string()});
  const auto first = emulator.ReadLine();
  // The headless emulator's first output line must be "PTY " followed by the pseudo-terminal's
  // path, which is what substr(4) hands to the line.
  if (!first || first->rfind("PTY ", 0) != 0) return 1;
  // This keeps reading the emulator's output so that it never blocks on a full pipe.
  std::thread drain([&] {
    while (emulator.ReadLine(std::chrono::seconds(3600))) {
    }
  });
  kpx::test::ControllerLine line(first->substr(4));

  std::mt19937 random(2026);
  // The expected GETVERSION reply is the image's first three bytes followed by 6.
  const Bytes version = MakeFrame(kpx::KPX_REPLY_DATA, {firmware[0], firmware[1], firmware[2], 6});
  long wrong = 0;
  std::uint32_t block = kpx::KPX_AREA_F_SIZE / 64;  // forces an FSTART first
  std::printf("%10s %12s\n", "frames", "VmRSS kB");
  const auto start = std::chrono::steady_clock::now();
  for (long sent = 0; sent < frames; ++sent) {
    if (sent % 100'000 == 0) std::printf("%10ld %12ld\n", sent, ResidentKilobytes(emulator.Pid()));
    // Of every ten picks, five are pings, four are block reads and one is a version request.
    const auto pick = random() % 10;
    if (pick < 5) {
      const auto b0 = static_cast<std::uint8_t>(random());
      const auto b1 = static_cast<std::uint8_t>(random());
      // A ping is expected back with both bytes inverted and two zeros: for example, 0x12 0x34
      // comes back as 0xED 0xCB 0 0.
      const Bytes echo =
          MakeFrame(kpx::KPX_REPLY_PING, {static_cast<std::uint8_t>(~b0), static_cast<std::uint8_t>(~b1), 0, 0});
      // A mismatch, including a short or missing reply, adds one to `wrong`.
      wrong += line.Exchange(MakeFrame(kpx::KPX_CMD_PING, {b0, b1}), echo.size()) != echo;
    } else if (pick < 9) {
      if (block == kpx::KPX_AREA_F_SIZE / 64) {
        wrong += line.Exchange(MakeFrame(kpx::KPX_CMD_FSTART), 6) != MakeFrame(kpx::KPX_REPLY_OK);
        block = 0;
        // The FSTART counts toward the frame total.
        ++sent;
      }
      const Bytes expected =
          MakeFrame(kpx::KPX_REPLY_DATA, Bytes(firmware.begin() + block * 64, firmware.begin() + block * 64 + 64));
      wrong += line.Exchange(MakeFrame(kpx::KPX_CMD_RDBLOCK), expected.size()) != expected;
      ++block;
    } else {
      wrong += line.Exchange(MakeFrame(kpx::KPX_CMD_GETVERSION), version.size()) != version;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%10ld %12ld\n", frames, ResidentKilobytes(emulator.Pid()));
  std::printf("%ld frames in %.1f s (%.0f frames/s), %ld missing or wrong replies\n", frames, seconds,
              static_cast<double>(frames) / seconds, wrong);
  emulator.Signal(SIGTERM);
  // Wait comes before join because the drain thread's reads end only once the emulator's output
  // closes.
  const int status = emulator.Wait();
  drain.join();
  return wrong == 0 && status == 0 ? 0 : 1;
}
