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

#include "roundtrip.h"
#include "serial/pseudo_terminal.h"
#include "support/controller_line.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kpx::bench;

// Answers every frame on the master of its pseudo-terminal. It runs in a process of its own, as the
// emulator does, so that both pay the same switches.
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
    // A read that gives nothing (while no controller's end is open) is tried again.
    for (;;) AnswerFrames(pty->MasterDescriptor());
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
  std::optional<HeadlessEmulator> emulator(std::in_place, program, data.path, std::vector<std::string>{}, "PTY ");
  ReferenceDevice reference;
  Line toEmulator(emulator->Announced());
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
  HeadlessEmulator paced(program, data.path, {"--pace"}, "PTY ");
  Line toPaced(paced.Announced());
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
