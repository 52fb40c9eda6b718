// Whole F reads through the headless emulator with a scenario of 20 steps, against the same
// emulator with none, interleaved so that the machine's state weighs on both alike. Every step
// watches the requests and none is taken: each frame is matched against all of them.
//
//   scenario_bench [--reads N] [--steps N] [--report] [--emulator PATH]
//
// --steps 0 measures what a scenario costs before its steps; --report adds the JUnit report,
// which keeps the last log lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "roundtrip.h"
#include "support/controller_line.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kpx::bench;

double TimedFirmwareRead(kpx::test::ControllerLine& line) {
  const auto start = Clock::now();
  const auto exchange = [&](const Bytes& request, std::size_t replyLength) {
    if (line.Exchange(request, replyLength).size() != replyLength) {
      std::fprintf(stderr, "no whole reply within 5 s\n");
      std::exit(1);
    }
  };
  exchange(kFirmwareStart, 6);
  for (int block = 0; block < kBlocksInF; ++block) exchange(kRead, 70);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Steps of every kind that a request can take, none of whose events a firmware read meets.
std::string Steps(int count) {
  std::string text = "time_limit = 86400\n";
  const char* events[] = {"{ request = 'KPX_CMD_RDBLOCK', nth = 1000000 }", "{ request = 'KPX_CMD_PING', nth = 7 }",
                          "{ area = 'U', offset = 100 }", "{ area = 'J', offset = 5000 }", "{ ping = [1, 2] }"};
  for (int i = 0; i < count; ++i) {
    text += std::string("[[step]]\nwhen = ") + events[i % 5] + "\ndo = { fault = 'lose-reply' }\n";
  }
  return text;
}

}  // namespace

int main(int argc, char* argv[]) {
  int reads = 21;
  int steps = 20;
  bool report = false;
  std::string program = (std::filesystem::path(argv[0]).parent_path() / "kpx-emulator").string();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--report") report = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--reads") reads = std::atoi(argv[i + 1]);
    if (option == "--steps") steps = std::atoi(argv[i + 1]);
    if (option == "--emulator") program = argv[i + 1];
  }
  kpx::test::TempDir folder;
  std::ofstream(folder / "steps.toml") << Steps(steps);
  std::vector<std::string> scenarioOptions{"--scenario", (folder / "steps.toml").string()};
  if (report) scenarioOptions.insert(scenarioOptions.end(), {"--report", (folder / "report.xml").string()});
  kpx::test::TempDir plainData;
  kpx::test::TempDir stepsData;
  HeadlessEmulator plain(program, plainData.path, {}, "PTY ");
  HeadlessEmulator withSteps(program, stepsData.path, scenarioOptions, "PTY ");
  kpx::test::ControllerLine toPlain(plain.Announced());
  kpx::test::ControllerLine toSteps(withSteps.Announced());
  // Warm-up: the images paged in, the code too.
  TimedFirmwareRead(toPlain);
  TimedFirmwareRead(toSteps);

  std::vector<double> plainReads;
  std::vector<double> stepsReads;
  for (int i = 0; i < reads; ++i) {
    if (i % 2 == 0) {
      plainReads.push_back(TimedFirmwareRead(toPlain));
      stepsReads.push_back(TimedFirmwareRead(toSteps));
    } else {
      stepsReads.push_back(TimedFirmwareRead(toSteps));
      plainReads.push_back(TimedFirmwareRead(toPlain));
    }
  }
  const double plainMedian = Percentile(plainReads, 0.5);
  const double stepsMedian = Percentile(stepsReads, 0.5);
  // Each read against its neighbour of the other kind: the machine's drift over the run cancels.
  std::vector<double> ratios;
  for (int i = 0; i < reads; ++i)
    ratios.push_back(stepsReads[static_cast<std::size_t>(i)] / plainReads[static_cast<std::size_t>(i)]);
  const double ratio = Percentile(ratios, 0.5);
  std::printf(
      "whole F read, median of %d: no scenario %.1f ms, %d steps%s %.1f ms, median ratio of the pairs %.3f (target <= "
      "1.02: %s)\n",
      reads, plainMedian, steps, report ? " and a report" : "", stepsMedian, ratio, ratio <= 1.02 ? "met" : "MISSED");
  return 0;
}
