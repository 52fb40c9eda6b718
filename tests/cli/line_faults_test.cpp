#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "memory/image_commands.h"
#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/recording_device.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::ChildProcess;
using test::ControllerLine;
using test::MakeFrame;
using test::PatternBytes;
using test::ReadFileBytes;
using test::RunResult;
using test::TempDir;
using test::WriteFileBytes;

const Bytes kPing = MakeFrame(KPX_CMD_PING, {0x12, 0x34});

// The emulator failing on purpose, end to end: its options, and kpxctl against it.
class LineFaultsTest : public ::testing::Test {
 protected:
  // The emulator with `options`, headless unless `window`; its device once it is served.
  std::string Start(std::vector<std::string> options, bool window = false) {
    std::vector<std::string> arguments{KPX_EMULATOR_PATH, "--data-dir", (dir / "data").string(),
                                       window ? "--pty" : "--headless"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The one before ends first: both at once would meet over the images' lock.
    emulator.reset();
    emulator = std::make_unique<ChildProcess>(arguments);
    return test::AnnouncedPty(*emulator);
  }

  // Which of `count` pings are answered.
  static std::string Answered(const std::string& device, int count) {
    ControllerLine line(device);
    std::string answered;
    for (int i = 0; i < count; ++i) {
      answered += line.Request(kPing, std::chrono::milliseconds(100)).empty() ? '-' : '+';
    }
    return answered;
  }

  void LoadOffline(const std::string& option, const Bytes& bytes) {
    WriteFileBytes(dir / "load.bin", bytes);
    const RunResult run = test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --data-dir " + (dir / "data").string() +
                                               " " + option + " " + (dir / "load.bin").string(),
                                           dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  RunResult Kpxctl(const std::string& device, const std::string& arguments, bool quiet = true) {
    return test::RunCommand(std::string(KPXCTL_PATH) + " --port " + device + (quiet ? " --quiet " : " ") + arguments,
                            dir.path);
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> emulator;
};

// The first log line names the faults and the seed in use, and that seed repeats the run: the
// same requests are hit.
TEST_F(LineFaultsTest, TheSeedInTheFirstLogLineRepeatsTheRun) {
  std::string device = Start({"--fault", "lose-reply,p=50"});
  ASSERT_FALSE(device.empty());
  const auto described = emulator->ReadLine();
  ASSERT_TRUE(described);
  std::smatch seed;
  ASSERT_TRUE(std::regex_search(*described, seed,
                                std::regex(" FAULT Помехи на линии \\(--fault-seed ([0-9]+)\\): lose-reply,p=50$")))
      << *described;
  const std::string first = Answered(device, 30);
  EXPECT_NE(first.find('+'), std::string::npos);
  EXPECT_NE(first.find('-'), std::string::npos);

  device = Start({"--fault", "lose-reply,p=50", "--fault-seed", seed[1].str()});
  EXPECT_EQ(Answered(device, 30), first);
}

// The window takes the same options and its line fails as the headless program's does.
TEST_F(LineFaultsTest, TheWindowPutsTheSameFaultsOnItsLine) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string device = Start({"--fault", "lose-reply,every=2", "--pace"}, true);
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(Answered(device, 4), "+-+-");
  emulator->Signal(SIGTERM);
  EXPECT_EQ(emulator->Wait(std::chrono::seconds(30)), 0);
}

// The device's clock as asked for, in either program: named on the first log line, read by
// kpxctl through the line; still, and at the last second that 32 bits hold.
TEST_F(LineFaultsTest, KpxctlReadsTheClockAskedFor) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "headless");
    const auto logFile = dir / (window ? "window.log" : "headless.log");
    const std::string device = Start({"--rtc", "@4294967295", "--rtc-frozen", "--log", logFile.string()}, window);
    ASSERT_FALSE(device.empty());
    for (int read = 0; read < 2; ++read) {
      const RunResult run = Kpxctl(device, "rtc");
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "rtc 4294967295 (2106-02-07 06:28:15 UTC)\n");
    }
    emulator->Signal(SIGTERM);
    EXPECT_EQ(emulator->Wait(std::chrono::seconds(30)), 0);
    const Bytes bytes = ReadFileBytes(logFile);
    const std::string log(bytes.begin(), bytes.end());
    const std::size_t secondLineStart = log.find('\n') + 1;  // after the START line
    const std::string secondLine = log.substr(secondLineStart, log.find('\n', secondLineStart) - secondLineStart);
    EXPECT_TRUE(secondLine.ends_with(" OK Часы устройства: 2106-02-07T06:28:15Z, стоят")) << log;
  }
}

// A lost request looks to the controller as a lost reply does, and the repeat then answers the
// block before. kpxctl never takes such a reading or writing for done: it ends with status 1 and
// says why, unless it proved every block. What it reported written is checked without faults.
TEST_F(LineFaultsTest, KpxctlNeverTakesALostRequestForDone) {
  const Bytes journal = PatternBytes(KPX_JOURNAL_SIZE, 12);
  WriteFileBytes(dir / "journal.bin", journal);
  const Bytes block = PatternBytes(KPX_UBLOCK_SIZE, 3);
  WriteFileBytes(dir / "u.bin", block);
  const auto endedRight = [](const RunResult& run) {
    if (run.status == 0) return true;
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.find(" lost on ") != std::string::npos || run.err.find("no reply") != std::string::npos)
        << run.err;
    return false;
  };

  std::string device = Start({"--fault", "lose-request,p=5", "--fault-seed", "5"});
  // Enough retries that a request is seldom lost that often in a row, so that the reading goes
  // on to where a lost request shows.
  if (endedRight(Kpxctl(device, "--timeout 200 --retries 3 read-u 0 -o " + (dir / "u0.bin").string()))) {
    EXPECT_TRUE(ReadFileBytes(dir / "u0.bin") == Bytes(KPX_UBLOCK_SIZE, 0xFF));
  } else {
    EXPECT_FALSE(std::filesystem::exists(dir / "u0.bin")) << "nothing saved";
  }
  if (endedRight(Kpxctl(device, "--timeout 200 --retries 3 write-u 1 " + (dir / "u.bin").string()))) {
    ASSERT_EQ(Kpxctl(Start({}), "read-u 1 -o " + (dir / "u-read.bin").string()).status, 0);
    EXPECT_TRUE(ReadFileBytes(dir / "u-read.bin") == block);
  }

  // A journal can be written only once: one whose write requests were lost is finished all the
  // same, and only reading it back tells.
  device = Start({"--fault", "lose-request,every=1000,codes=8"});
  const RunResult written = Kpxctl(device, "write-journal " + (dir / "journal.bin").string());
  EXPECT_EQ(written.status, 1);
  EXPECT_NE(written.err.find("reads back different from " + (dir / "journal.bin").string() +
                             ": a write request was lost on its way"),
            std::string::npos)
      << written.err;

  // A finish whose reply was lost cannot be told from one that never ran: said, not repeated.
  device = Start({"--fault", "lose-reply,codes=10"});
  const RunResult finish = Kpxctl(device, "write-journal " + (dir / "journal.bin").string());
  EXPECT_EQ(finish.status, 1);
  EXPECT_NE(finish.err.find("may or may not have been finished"), std::string::npos) << finish.err;
}

// Where the data tells a lost request from a lost reply (the repeat answered the block before,
// which differs from the one before it), kpxctl asks for the block again and goes on; in a run of
// equal blocks the area's end tells how many of them the device holds. Each of these seeded runs
// once ended with status 1, every pass failing its proof.
TEST_F(LineFaultsTest, KpxctlReadsThroughLostRequests) {
  struct Case {
    std::string command;
    const char* fault;
    Bytes expected;
  };
  const auto readAll = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      std::filesystem::remove(dir / "read.bin");
      const std::string device = Start({"--fault", c.fault, "--fault-seed", "1"});
      const RunResult read =
          Kpxctl(device, "--timeout 50 --retries 8 " + c.command + " -o " + (dir / "read.bin").string());
      EXPECT_EQ(read.status, 0);
      EXPECT_EQ(read.err, "") << "--quiet";
      EXPECT_TRUE(ReadFileBytes(dir / "read.bin") == c.expected);
    }
  };
  // Erased: each a run of equal blocks up to the area's end, or the slot's.
  readAll({{"read-u 0", "lose-request,p=5", Bytes(KPX_UBLOCK_SIZE, 0xFF)},
           {"read-journal", "lose-request,p=1", Bytes(KPX_JOURNAL_SIZE, 0xFF)}});
  emulator.reset();

  LoadOffline("--load-journal", PatternBytes(KPX_JOURNAL_SIZE, 6));
  const Bytes journal = ReadJournalFile(dir / "load.bin").slotImage;
  LoadOffline("--load-firmware", PatternBytes(KPX_AREA_F_SIZE, 4));
  readAll({{"read-firmware", "lose-request,p=1", PatternBytes(KPX_AREA_F_SIZE, 4)},
           {"read-journal", "lose-request,p=1", journal}});
}

// Lost requests in two runs of equal blocks: the area's end tells how many blocks both hold
// together, not each one. kpxctl says so, and that it starts over, on each pass, and saves nothing.
TEST_F(LineFaultsTest, KpxctlFailsWhereRunsOfEqualBlocksHideLostRequests) {
  Bytes firmware(KPX_AREA_F_SIZE / 4, 0xFF);
  const Bytes code = PatternBytes(KPX_AREA_F_SIZE / 2, 4);
  firmware.insert(firmware.end(), code.begin(), code.end());  // the rest of the area stays erased
  LoadOffline("--load-firmware", firmware);
  const std::string device = Start({"--fault", "lose-request,p=1", "--fault-seed", "1"});
  const RunResult read =
      Kpxctl(device, "--timeout 50 read-firmware -o " + (dir / "read.bin").string(), /*quiet=*/false);
  EXPECT_EQ(read.status, 1);
  EXPECT_NE(read.err.find("kpxctl read-firmware: requests may have been lost on their way: "), std::string::npos)
      << read.err;
  int passes = 1;
  for (std::size_t at = 0; (at = read.err.find(" from the area's start\n", at)) != std::string::npos; ++at) ++passes;
  EXPECT_EQ(passes, 4) << read.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "read.bin"));
}

}  // namespace
}  // namespace kpx
