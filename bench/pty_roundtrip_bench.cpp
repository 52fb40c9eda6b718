// Round trips through the headless emulator on its pseudo-terminal, against a bare reference
// device on a pseudo-terminal that answers the same frames at once, without any work. Both are
// measured in one run, interleaved, so that the machine's state weighs on both alike. Then block
// reads from an emulator started with --pace, against the time their replies take on the wire.
//
//   pty_roundtrip_bench [--pings N] [--reads N] [--paced-runs N] [--emulator PATH]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "serial/pseudo_terminal.h"
#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using kpx::test::Bytes;
using kpx::test::MakeFrame;

const Bytes kPing = MakeFrame(kpx::KPX_CMD_PING, {0x12, 0x34});
const Bytes kFirmwareStart = MakeFrame(kpx::KPX_CMD_FSTART);
const Bytes kRead = MakeFrame(kpx::KPX_CMD_RDBLOCK);
constexpr int kBlocksInF = 4'097;

// Answers every frame on the master of its pseudo-terminal with a reply made in advance, as lean
// as a device can be: a blocking read, then the write, nothing else. It runs in a process of its
// own, as the emulator does, so that both pay the same switches.
class ReferenceDevice {
 public:
  ReferenceDevice() {
    std::string error;
    pty = kpx::serial::PseudoTerminal::Create(error);
    if (!pty) {
      std::fprintf(stderr, "pseudo-terminal: %s\n", error.c_str());
      std::exit(1);
    }
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // also when the bench gives up half-way
      Serve();
      ::_exit(0);
    }
  }
  ~ReferenceDevice() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  const std::string& Path() const { return pty->DevicePath(); }

 private:
  [[noreturn]] void Serve() {
    const Bytes pingReply = MakeFrame(kpx::KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
    const Bytes okReply = MakeFrame(kpx::KPX_REPLY_OK);
    const Bytes readReply = MakeFrame(kpx::KPX_REPLY_DATA, Bytes(64, 0xFF));
    const int fd = pty->MasterDescriptor();
    kpx::FrameAssembler frames;
    for (;;) {
      std::uint8_t buffer[1024];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) continue;
      frames.Feed(buffer, static_cast<std::size_t>(got));
      while (const auto frame = frames.Take()) {
        const std::uint8_t code = kpx::FrameView{frame->bytes.data()}.Code();
        const Bytes& reply = code == kpx::KPX_CMD_PING ? pingReply : code == kpx::KPX_CMD_RDBLOCK ? readReply : okReply;
        if (::write(fd, reply.data(), reply.size()) < 0) ::_exit(1);
      }
    }
  }

  std::shared_ptr<kpx::serial::PseudoTerminal> pty;
  pid_t pid = -1;
};

// The controller's end of one line, timed; a missing reply ends the bench.
class Line {
 public:
  explicit Line(const std::string& path) : line(path) {}

  void Exchange(const Bytes& request, std::size_t replyLength) {
    if (line.Exchange(request, replyLength).size() != replyLength) {
      std::fprintf(stderr, "no whole reply within 5 s\n");
      std::exit(1);
    }
  }

  double TimedExchange(const Bytes& request, std::size_t replyLength) {
    const auto start = Clock::now();
    Exchange(request, replyLength);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

  double TimedFirmwareRead() {
    const auto start = Clock::now();
    Exchange(kFirmwareStart, 6);
    for (int block = 0; block < kBlocksInF; ++block) Exchange(kRead, 70);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  kpx::test::ControllerLine line;
};

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// An emulator of its own on its own pseudo-terminal; it answers until the object goes.
class Emulator {
 public:
  Emulator(const std::string& program, const kpx::test::TempDir& data, std::vector<std::string> options)
      : process([&] {
          std::vector<std::string> arguments{program, "--headless", "--data-dir", data.path.string()};
          arguments.insert(arguments.end(), options.begin(), options.end());
          return arguments;
        }()) {
    const auto first = process.ReadLine();
    if (!first || first->rfind("PTY ", 0) != 0) {
      std::fprintf(stderr, "the emulator did not start: '%s'\n", first.value_or("").c_str());
      std::exit(1);
    }
    device = first->substr(4);
    // Its log goes on being read, so that it never waits for its output.
    drain = std::thread([this] {
      while (process.ReadLine(std::chrono::hours(1))) {
      }
    });
  }
  ~Emulator() {
    process.Signal(SIGTERM);
    process.Wait();
    drain.join();
  }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const std::string& Device() const { return device; }

 private:
  kpx::test::ChildProcess process;
  std::string device;
  std::thread drain;
};

void Report(const char* what, double emulator, double reference, const char* unit, double target) {
  const double ratio = emulator / reference;
  std::printf("%-22s emulator %9.1f %s  reference %9.1f %s  ratio %5.2f  (target <= %.2f: %s)\n", what, emulator, unit,
              reference, unit, ratio, target, ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char* argv[]) {
  int pings = 20'000;
  int reads = 9;
  int pacedRuns = 9;
  std::string program = (std::filesystem::path(argv[0]).parent_path() / "kpx-emulator").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--pings") pings = std::atoi(argv[i + 1]);
    if (option == "--reads") reads = std::atoi(argv[i + 1]);
    if (option == "--paced-runs") pacedRuns = std::atoi(argv[i + 1]);
    if (option == "--emulator") program = argv[i + 1];
  }

  kpx::test::TempDir data;
  std::optional<Emulator> emulator(std::in_place, program, data, std::vector<std::string>{});
  ReferenceDevice reference;
  Line toEmulator(emulator->Device());
  Line toReference(reference.Path());

  for (int i = 0; i < 500; ++i) {  // warm-up: page in the images and the code
    toEmulator.Exchange(kPing, 10);
    toReference.Exchange(kPing, 10);
  }

  std::vector<double> emulatorPings;
  std::vector<double> referencePings;
  for (int i = 0; i < pings; ++i) {
    if (i % 2 == 0) {
      emulatorPings.push_back(toEmulator.TimedExchange(kPing, 10));
      referencePings.push_back(toReference.TimedExchange(kPing, 10));
    } else {
      referencePings.push_back(toReference.TimedExchange(kPing, 10));
      emulatorPings.push_back(toEmulator.TimedExchange(kPing, 10));
    }
  }

  std::vector<double> emulatorReads;
  std::vector<double> referenceReads;
  for (int i = 0; i < reads; ++i) {
    if (i % 2 == 0) {
      emulatorReads.push_back(toEmulator.TimedFirmwareRead());
      referenceReads.push_back(toReference.TimedFirmwareRead());
    } else {
      referenceReads.push_back(toReference.TimedFirmwareRead());
      emulatorReads.push_back(toEmulator.TimedFirmwareRead());
    }
  }

  std::printf("%d pings and %d whole F-area reads (FSTART + %d reads of 64 bytes) on each line\n", pings, reads,
              kBlocksInF);
  Report("ping round trip p50", Percentile(emulatorPings, 0.5), Percentile(referencePings, 0.5), "us", 1.15);
  Report("ping round trip p99", Percentile(emulatorPings, 0.99), Percentile(referencePings, 0.99), "us", 1.5);
  Report("whole F read (median)", Percentile(emulatorReads, 0.5), Percentile(referenceReads, 0.5), "ms", 1.2);
  emulator.reset();

  if (pacedRuns == 0) return 0;
  // Paced: each 70-byte reply takes its 70 bytes' time on the wire, at 10 bits a byte.
  const double wireMs = 100.0 * 70 * 10 * 1000 / 115'200;
  Emulator paced(program, data, {"--pace"});
  Line toPaced(paced.Device());
  toPaced.Exchange(kFirmwareStart, 6);
  std::vector<double> pacedReads;
  for (int run = 0; run < pacedRuns; ++run) {
    const auto start = Clock::now();
    for (int block = 0; block < 100; ++block) toPaced.Exchange(kRead, 70);
    pacedReads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double median = Percentile(pacedReads, 0.5);
  std::printf(
      "%d runs of 100 block reads with --pace: median %.1f ms, worst %.1f ms, wire time %.1f ms; "
      "ratio %.3f (target <= 1.05: %s)\n",
      pacedRuns, median, Percentile(pacedReads, 1.0), wireMs, median / wireMs,
      median / wireMs <= 1.05 ? "met" : "MISSED");
  return 0;
}
