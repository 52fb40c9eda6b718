#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "memory/image_commands.h"
#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/pty_pair.h"
#include "support/recording_engine.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::ChildProcess;
using test::PatternBytes;
using test::ReadFileBytes;
using test::RunResult;
using test::TempDir;
using test::WriteFileBytes;

// Stands between the client and the emulator and loses or damages one chosen reply, as a noisy
// line would.
class FaultyLine {
 public:
  enum class Fault { Drop, Corrupt };

  FaultyLine(const std::string& emulatorPath, int replyIndex, Fault fault)
      : emulator(::open(emulatorPath.c_str(), O_RDWR | O_NOCTTY)), victim(replyIndex), kind(fault) {
    termios raw{};
    ::tcgetattr(emulator, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(emulator, TCSANOW, &raw);
    forwarder = std::thread([this] { Forward(); });
  }
  ~FaultyLine() {
    stop = true;
    forwarder.join();
    ::close(emulator);
  }
  FaultyLine(const FaultyLine&) = delete;
  FaultyLine& operator=(const FaultyLine&) = delete;

  const std::string& ClientPath() const { return client.path; }

 private:
  void Forward() {
    Bytes replies;
    int seen = 0;
    while (!stop) {
      pollfd ends[2] = {{client.master, POLLIN, 0}, {emulator, POLLIN, 0}};
      if (::poll(ends, 2, 20) <= 0) continue;
      std::uint8_t buffer[4096];
      if (ends[0].revents & POLLIN) {
        const ssize_t got = ::read(client.master, buffer, sizeof buffer);
        if (got > 0 && ::write(emulator, buffer, static_cast<std::size_t>(got)) != got) return;
      }
      if (ends[1].revents & POLLIN) {
        const ssize_t got = ::read(emulator, buffer, sizeof buffer);
        if (got > 0) replies.insert(replies.end(), buffer, buffer + got);
        std::uint32_t length = 0;
        while (!replies.empty() &&
               InspectFrame(replies.data(), static_cast<std::uint32_t>(replies.size()), length) == FrameState::Valid) {
          Bytes frame(replies.begin(), replies.begin() + length);
          replies.erase(replies.begin(), replies.begin() + length);
          if (seen++ == victim) {
            if (kind == Fault::Drop) continue;
            frame.back() ^= 0x5A;
          }
          client.Write(frame);
        }
      }
    }
  }

  test::PtyPair client;
  int emulator;
  int victim;
  Fault kind;
  std::atomic<bool> stop{false};
  std::thread forwarder;
};

class KpxctlTest : public ::testing::Test {
 protected:
  void StartEmulator() {
    emulator = std::make_unique<ChildProcess>(
        std::vector<std::string>{KPX_EMULATOR_PATH, "--headless", "--data-dir", (dir / "data").string()});
    const auto first = emulator->ReadLine();
    ASSERT_TRUE(first && first->rfind("PTY ", 0) == 0);
    device = first->substr(4);
  }

  void LoadFirmwareOffline(const std::filesystem::path& file) {
    const RunResult run = test::RunCommand(
        std::string(KPX_EMULATOR_PATH) + " --data-dir " + (dir / "data").string() + " --load-firmware " + file.string(),
        dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  RunResult Kpxctl(const std::string& arguments, const std::string& port = {}) {
    return test::RunCommand(std::string(KPXCTL_PATH) + " --port " + (port.empty() ? device : port) + " " + arguments,
                            dir.path);
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> emulator;
  std::string device;
};

TEST_F(KpxctlTest, SimpleCommandsAnswerAsTheProtocolSays) {
  StartEmulator();
  struct Case {
    const char* arguments;
    int status;
    const char* outputPart;
  };
  const Case cases[] = {
      {"ping", 0, "echo ED CB 00 00"},
      {"ping 01 02", 0, "echo FE FD 00 00"},
      {"version", 0, "version bytes FF FF FF 06: no firmware"},
      {"rtc", 0, " UTC)"},
      {"coldstart", 0, "cold start sent"},
      {"erase", 0, "journals erased"},
      {"raw 80 12 34", 0, "55 AA 00 7F 04 ED CB 00 00 C5"},
      {"raw 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       0, "55 AA 00 02 00 FE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Kpxctl(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.outputPart), std::string::npos) << run.out;
  }
  EXPECT_TRUE(emulator->WaitForLine(" COMMAND KPX_CMD_COLDSTART"));
}

TEST_F(KpxctlTest, FailuresEndWithTheirStatus) {
  StartEmulator();
  struct Case {
    std::string arguments;
    std::string port;
    int status;
    const char* errorPart;
  };
  const Case cases[] = {
      {"raw 07", "", 1, "no reply"},
      {"ping", (dir / "no-port").string(), 2, "cannot open"},
      {"read-firmware", "", 64, "-o is required"},
      {"frobnicate", "", 64, "unknown command"},
      {"write-u 9 x", "", 64, "is not 0"},
      {"ping zz 01", (dir / "no-port").string(), 64, "not a hexadecimal byte"},
      {"--retries abc ping", "", 64, "--retries not negative"},
      {"read-journals -o /proc/kpx-journals", "", 1, "cannot make"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Kpxctl(c.arguments, c.port);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
  }
  const RunResult help = test::RunCommand(std::string(KPXCTL_PATH) + " read-u --help", dir.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("read-u BLOCK -o FILE"), std::string::npos);
}

TEST_F(KpxctlTest, FirmwareLoadedOfflineReadsBackByteExact) {
  const Bytes firmware = PatternBytes(100'000, 4);
  WriteFileBytes(dir / "controller.bin", firmware);
  LoadFirmwareOffline(dir / "controller.bin");
  StartEmulator();
  const RunResult run = Kpxctl("--quiet read-firmware -o " + (dir / "read.bin").string());
  ASSERT_EQ(run.status, 0) << run.err;
  Bytes expected(KPX_AREA_F_SIZE, 0xFF);
  std::copy(firmware.begin(), firmware.end(), expected.begin());
  EXPECT_EQ(ReadFileBytes(dir / "read.bin"), expected);
}

TEST_F(KpxctlTest, JournalAndUBlockWrittenAreReadBack) {
  StartEmulator();
  const Bytes journal = PatternBytes(KPX_JOURNAL_SIZE, 6);
  WriteFileBytes(dir / "journal.bin", journal);
  ASSERT_EQ(Kpxctl("write-journal " + (dir / "journal.bin").string()).status, 0);
  ASSERT_EQ(Kpxctl("read-journal -o " + (dir / "newest.bin").string()).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "newest.bin"), journal);

  const RunResult all = Kpxctl("read-journals -o " + (dir / "all").string());
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(ReadFileBytes(dir / "all" / "journal-01.bin"), journal) << "newest first";
  EXPECT_EQ(ReadFileBytes(dir / "all" / "journal-02.bin"), Bytes(KPX_JOURNAL_SIZE, 0xFF));
  EXPECT_TRUE(std::filesystem::exists(dir / "all" / "journal-15.bin"));

  const Bytes block = PatternBytes(KPX_UBLOCK_SIZE, 2);
  WriteFileBytes(dir / "u.bin", block);
  ASSERT_EQ(Kpxctl("write-u 2 " + (dir / "u.bin").string()).status, 0);
  ASSERT_EQ(Kpxctl("read-u 2 -o " + (dir / "u-read.bin").string()).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "u-read.bin"), block);
}

TEST_F(KpxctlTest, LostOrDamagedReplyIsRecoveredByTheRepeatCommand) {
  WriteFileBytes(dir / "controller.bin", PatternBytes(KPX_AREA_F_SIZE, 9));
  LoadFirmwareOffline(dir / "controller.bin");
  StartEmulator();
  for (const auto fault : {FaultyLine::Fault::Drop, FaultyLine::Fault::Corrupt}) {
    SCOPED_TRACE(fault == FaultyLine::Fault::Drop ? "dropped" : "corrupted");
    FaultyLine line(device, 10, fault);
    const RunResult run = Kpxctl("read-firmware -o " + (dir / "read.bin").string(), line.ClientPath());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("1 request(s) repeated"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFileBytes(dir / "read.bin"), PatternBytes(KPX_AREA_F_SIZE, 9));
  }
  EXPECT_TRUE(emulator->WaitForLine(" COMMAND KPX_CMD_RDREPEAT L=0"));

  // At the end of a journal slot the repeat command cannot help: the reading starts over.
  const Bytes journal = PatternBytes(KPX_JOURNAL_SIZE, 12);
  WriteFileBytes(dir / "journal.bin", journal);
  ASSERT_EQ(Kpxctl("--quiet write-journal " + (dir / "journal.bin").string()).status, 0);
  for (const int lostReply : {4'100, 4'101}) {  // the slot's last block, its zero block
    SCOPED_TRACE(lostReply);
    FaultyLine endOfSlot(device, lostReply, FaultyLine::Fault::Drop);
    const RunResult run = Kpxctl("read-journal -o " + (dir / "newest.bin").string(), endOfSlot.ClientPath());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(dir / "newest.bin"), journal);
  }

  // Finishing a journal twice would skip a slot: a lost answer is reported, not repeated.
  {
    FaultyLine finish(device, 4'101, FaultyLine::Fault::Drop);
    const RunResult run = Kpxctl("write-journal " + (dir / "journal.bin").string(), finish.ClientPath());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("may or may not have been finished"), std::string::npos) << run.err;
  }
  const RunResult newest = Kpxctl("read-journal -o " + (dir / "after.bin").string());
  ASSERT_EQ(newest.status, 0) << newest.err;
  EXPECT_EQ(ReadFileBytes(dir / "after.bin"), journal) << "finished once: the newest slot holds it";

  FaultyLine line(device, 0, FaultyLine::Fault::Drop);
  const RunResult once = Kpxctl("--retries 0 --timeout 50 version", line.ClientPath());
  EXPECT_EQ(once.status, 1);
  EXPECT_NE(once.err.find("no reply"), std::string::npos) << once.err;
}

}  // namespace
}  // namespace kpx
