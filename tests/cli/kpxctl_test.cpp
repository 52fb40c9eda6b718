#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "memory/image_commands.h"
#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/pty_pair.h"
#include "support/recording_device.h"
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

using Clock = std::chrono::steady_clock;

// Stands between the client and the emulator and loses, damages or holds back chosen replies
// (counted from 0), as a noisy or buffering line would. A held reply keeps everything behind it
// back, which then follows in order at the line's 115,200 baud rather than all at once.
class FaultyLine {
 public:
  enum class Fault { Drop, Corrupt, Delay };

  FaultyLine(const std::string& emulatorPath, std::set<int> replyIndices, Fault fault,
             std::chrono::milliseconds delay = {})
      : emulator(::open(emulatorPath.c_str(), O_RDWR | O_NOCTTY)),
        victims(std::move(replyIndices)),
        kind(fault),
        hold(delay) {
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
  struct Held {
    Clock::time_point due;
    Bytes frame;
  };

  static Clock::duration WireTime(const Bytes& frame) {
    return std::chrono::microseconds(frame.size() * 10'000'000 / 115'200);
  }

  void Forward() {
    FrameAssembler replies;
    std::deque<Held> outgoing;
    int seen = 0;
    while (!stop) {
      auto wait = std::chrono::milliseconds(20);
      if (!outgoing.empty()) {
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(outgoing.front().due - Clock::now()),
                          std::chrono::milliseconds(0), wait);
      }
      pollfd ends[2] = {{client.master, POLLIN, 0}, {emulator, POLLIN, 0}};
      if (::poll(ends, 2, static_cast<int>(wait.count())) < 0) continue;
      std::uint8_t buffer[4096];
      if (ends[0].revents & POLLIN) {
        const ssize_t got = ::read(client.master, buffer, sizeof buffer);
        if (got > 0 && ::write(emulator, buffer, static_cast<std::size_t>(got)) != got) return;
      }
      if (ends[1].revents & POLLIN) {
        const ssize_t got = ::read(emulator, buffer, sizeof buffer);
        if (got > 0) replies.Feed(buffer, static_cast<std::size_t>(got));
        while (auto reply = replies.Take()) {
          Held next{Clock::now(), std::move(reply->bytes)};
          if (victims.count(seen++) != 0) {
            if (kind == Fault::Drop) continue;
            if (kind == Fault::Corrupt) next.frame.back() ^= 0x5A;
            if (kind == Fault::Delay) next.due += hold;
          }
          if (!outgoing.empty()) {
            next.due = std::max(next.due, outgoing.back().due + WireTime(outgoing.back().frame));
          }
          outgoing.push_back(std::move(next));
        }
      }
      while (!outgoing.empty() && outgoing.front().due <= Clock::now()) {
        client.Write(outgoing.front().frame);
        outgoing.pop_front();
      }
    }
  }

  test::PtyPair client;
  int emulator;
  std::set<int> victims;
  Fault kind;
  Clock::duration hold;
  std::atomic<bool> stop{false};
  std::thread forwarder;
};

class KpxctlTest : public ::testing::Test {
 protected:
  void StartEmulator() {
    emulator = std::make_unique<ChildProcess>(
        std::vector<std::string>{KPX_EMULATOR_PATH, "--headless", "--data-dir", (dir / "data").string()});
    device = test::AnnouncedPty(*emulator);
    ASSERT_FALSE(device.empty());
  }

  void LoadOffline(const std::string& option, const std::filesystem::path& file) {
    const RunResult run = test::RunCommand(
        std::string(KPX_EMULATOR_PATH) + " --data-dir " + (dir / "data").string() + " " + option + " " + file.string(),
        dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  void LoadFirmwareOffline(const std::filesystem::path& file) { LoadOffline("--load-firmware", file); }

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
      {"--log " + (dir / "no-folder" / "kpxctl.log").string() + " ping", "", 1, "kpxctl: cannot open the log file '"},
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

// The manual page is made from --help by help2man: the usage lines must make its synopsis, and
// the options its OPTIONS section.
TEST_F(KpxctlTest, HelpMakesAManualPageWithItsSynopsisAndOptions) {
  const RunResult page =
      test::RunCommand(std::string("help2man --no-info --version-string=1 ") + KPXCTL_PATH, dir.path);
  if (page.status == 127) GTEST_SKIP() << "no help2man";
  ASSERT_EQ(page.status, 0) << page.err;
  const auto section = [&](const std::string& name) {
    const std::size_t start = page.out.find("\n.SH " + name + "\n");
    if (start == std::string::npos) return std::string();
    const std::size_t end = page.out.find("\n.SH ", start + 1);
    return page.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  EXPECT_NE(section("SYNOPSIS").find("ARGS"), std::string::npos) << page.out;
  EXPECT_NE(section("DESCRIPTION").find("Plays the controller"), std::string::npos) << page.out;
  EXPECT_EQ(section("DESCRIPTION").find("ARGS"), std::string::npos) << page.out;
  for (const char* option : {"port", "timeout", "retries", "quiet", "log", "help"}) {
    EXPECT_NE(section("OPTIONS").find("\\-\\-" + std::string(option)), std::string::npos) << option << page.out;
  }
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

  const Bytes block = PatternBytes(KPX_UBLOCK_SIZE, 2);
  WriteFileBytes(dir / "u.bin", block);
  ASSERT_EQ(Kpxctl("write-u 2 " + (dir / "u.bin").string()).status, 0);
  ASSERT_EQ(Kpxctl("read-u 2 -o " + (dir / "u-read.bin").string()).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "u-read.bin"), block);
}

// A journal file holds the slot's records in reverse order. Whichever way a journal went in (the
// emulator's own load, kpxctl's write of a journal file or of a slot image), kpxctl reads it out as
// the journal file the emulator loads, or as the slot image where asked.
TEST_F(KpxctlTest, JournalFilesGoInAndComeOutAsTheEmulatorLoadsThem) {
  const Bytes loaded = PatternBytes(KPX_JOURNAL_SIZE, 21);
  WriteFileBytes(dir / "loaded.jur", loaded);
  LoadOffline("--load-journal", dir / "loaded.jur");
  StartEmulator();
  struct Case {
    const char* write;  // write-journal's words before the file; null: the newest journal as it stands
    const char* sentName;
    Bytes sent;
    const char* read;  // read-journal's words before -o
    const char* readName;
    Bytes expected;
  };
  const Bytes sent = PatternBytes(KPX_JOURNAL_SIZE, 22);
  const Bytes sentRaw = PatternBytes(KPX_JOURNAL_SIZE, 23);
  const Case cases[] = {
      {nullptr, "", {}, "", "newest.jur", loaded},
      {nullptr, "", {}, "", "newest.BIN", SwapJournalRecordOrder(loaded)},
      {"", "sent.jur", sent, "", "newest.jur", sent},
      {"", "sent.jur", sent, "--raw", "newest", SwapJournalRecordOrder(sent)},
      {"--raw", "sent", sentRaw, "", "newest", SwapJournalRecordOrder(sentRaw)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.write ? c.write : "loaded") + " " + c.sentName + " / " + c.read + " " + c.readName);
    if (c.write) {
      WriteFileBytes(dir / c.sentName, c.sent);
      const RunResult write =
          Kpxctl(std::string("--quiet write-journal ") + c.write + " " + (dir / c.sentName).string());
      ASSERT_EQ(write.status, 0) << write.err;
    }
    std::filesystem::remove(dir / c.readName);
    const RunResult read = Kpxctl(std::string("--quiet read-journal ") + c.read + " -o " + (dir / c.readName).string());
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(ReadFileBytes(dir / c.readName) == c.expected);
  }

  // Every slot that holds a journal, newest first; with --raw every slot, erased or not.
  const RunResult all = Kpxctl("--quiet read-journals -o " + (dir / "all").string());
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("4 written in " + (dir / "all").string() + ": journal-01.jur (the newest) … journal-04.jur"),
            std::string::npos)
      << all.out;
  const Bytes newestFirst[] = {SwapJournalRecordOrder(sentRaw), sent, sent, loaded};
  for (std::size_t place = 0; place < std::size(newestFirst); ++place) {
    SCOPED_TRACE(place);
    EXPECT_TRUE(ReadFileBytes(dir / "all" / ("journal-0" + std::to_string(place + 1) + ".jur")) == newestFirst[place]);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "all" / "journal-05.jur")) << "an erased slot is no journal";
  const RunResult raw = Kpxctl("--quiet read-journals --raw -o " + (dir / "raw").string());
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_TRUE(ReadFileBytes(dir / "raw" / "journal-01.bin") == sentRaw);
  EXPECT_TRUE(ReadFileBytes(dir / "raw" / "journal-15.bin") == Bytes(KPX_JOURNAL_SIZE, 0xFF));

  // The emulator's own save gives the same files, whichever way the journals went in.
  emulator.reset();
  LoadOffline("--save-journals", dir / "saved");
  for (std::size_t place = 0; place < std::size(newestFirst); ++place) {
    const std::string name = "journal-0" + std::to_string(place + 1) + ".jur";
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFileBytes(dir / "saved" / name) == ReadFileBytes(dir / "all" / name));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "saved" / "journal-05.jur"));
}

TEST_F(KpxctlTest, LostOrDamagedReplyIsRecoveredByTheRepeatCommand) {
  WriteFileBytes(dir / "controller.bin", PatternBytes(KPX_AREA_F_SIZE, 9));
  LoadFirmwareOffline(dir / "controller.bin");
  StartEmulator();
  for (const auto fault : {FaultyLine::Fault::Drop, FaultyLine::Fault::Corrupt}) {
    SCOPED_TRACE(fault == FaultyLine::Fault::Drop ? "dropped" : "corrupted");
    std::filesystem::remove(dir / "read.bin");
    FaultyLine line(device, {10}, fault);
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
    std::filesystem::remove(dir / "newest.bin");
    FaultyLine endOfSlot(device, {lostReply}, FaultyLine::Fault::Drop);
    const RunResult run = Kpxctl("read-journal -o " + (dir / "newest.bin").string(), endOfSlot.ClientPath());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(dir / "newest.bin"), journal);
  }

  // Finishing a journal twice would skip a slot: a lost answer is reported, not repeated.
  {
    FaultyLine finish(device, {4'101}, FaultyLine::Fault::Drop);
    const RunResult run = Kpxctl("write-journal " + (dir / "journal.bin").string(), finish.ClientPath());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("may or may not have been finished"), std::string::npos) << run.err;
  }
  const RunResult newest = Kpxctl("read-journal -o " + (dir / "after.bin").string());
  ASSERT_EQ(newest.status, 0) << newest.err;
  EXPECT_EQ(ReadFileBytes(dir / "after.bin"), journal) << "finished once: the newest slot holds it";

  FaultyLine line(device, {0}, FaultyLine::Fault::Drop);
  const RunResult once = Kpxctl("--retries 0 --timeout 50 version", line.ClientPath());
  EXPECT_EQ(once.status, 1);
  EXPECT_NE(once.err.find("no reply"), std::string::npos) << once.err;
}

// No sequence numbers tie a reply to its request: a reply held past the time-out must neither
// pass for the repeat's nor push every later block one place on. Held 70 ms, a reply comes
// while the line is waited on to fall quiet; held 230 ms, it comes during a repeat's exchange,
// and the read starts over from FSTART. The held replies sit near the end, where a read that
// took them out of step has the fewest blocks left to take in that step.
TEST_F(KpxctlTest, LateRepliesNeverPassForLaterRequests) {
  WriteFileBytes(dir / "controller.bin", PatternBytes(KPX_AREA_F_SIZE, 5));
  LoadFirmwareOffline(dir / "controller.bin");
  StartEmulator();
  struct Case {
    std::set<int> held;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {{3'700, 3'800, 3'900, 4'000}, std::chrono::milliseconds(70)},
      {{4'000}, std::chrono::milliseconds(230)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay.count());
    std::filesystem::remove(dir / "read.bin");
    FaultyLine line(device, c.held, FaultyLine::Fault::Delay, c.delay);
    const RunResult run = Kpxctl("--timeout 50 read-firmware -o " + (dir / "read.bin").string(), line.ClientPath());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("request(s) repeated"), std::string::npos) << run.err;
    EXPECT_TRUE(ReadFileBytes(dir / "read.bin") == PatternBytes(KPX_AREA_F_SIZE, 5)) << "blocks out of place";
  }
}

// A write that took a stray acknowledgement starts over from its area's start, and a finish
// whose reply comes late is taken as done, not reported as lost: the ring moves on once.
TEST_F(KpxctlTest, WritesThroughLateRepliesLandOnce) {
  StartEmulator();
  const Bytes block = PatternBytes(KPX_UBLOCK_SIZE, 3);
  WriteFileBytes(dir / "u.bin", block);
  {
    FaultyLine line(device, {20}, FaultyLine::Fault::Delay, std::chrono::milliseconds(230));
    const RunResult run = Kpxctl("--timeout 50 write-u 1 " + (dir / "u.bin").string(), line.ClientPath());
    ASSERT_EQ(run.status, 0) << run.err;
  }
  ASSERT_EQ(Kpxctl("read-u 1 -o " + (dir / "u-read.bin").string()).status, 0);
  EXPECT_TRUE(ReadFileBytes(dir / "u-read.bin") == block);

  const Bytes journal = PatternBytes(KPX_JOURNAL_SIZE, 8);
  WriteFileBytes(dir / "journal.bin", journal);
  {
    FaultyLine finish(device, {4'101}, FaultyLine::Fault::Delay, std::chrono::milliseconds(70));
    const RunResult run = Kpxctl("--timeout 50 write-journal " + (dir / "journal.bin").string(), finish.ClientPath());
    ASSERT_EQ(run.status, 0) << run.err;
  }
  ASSERT_EQ(Kpxctl("read-journal -o " + (dir / "newest.bin").string()).status, 0);
  EXPECT_TRUE(ReadFileBytes(dir / "newest.bin") == journal) << "finished twice, or not at all";
}

// Every name under `folder` with what it holds: a link its target, a file its bytes (their count
// where there are many, to keep a failure's report readable).
std::map<std::string, std::string> Contents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      contents[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      const std::string bytes = test::ReadText(entry.path());
      contents[name] = bytes.size() <= 16 ? bytes : std::to_string(bytes.size()) + " bytes";
    } else {
      contents[name] = "folder";
    }
  }
  return contents;
}

// What kpxctl writes is a new file or nothing. A name that exists, a link even where it leads
// nowhere, is kept and refused before the port is opened (1, not the 2 of a port that is not
// there): a reading may take minutes. A folder's journals are refused where it holds any name
// that the reading may write, so that two readings never mix. A write that the system refuses
// leaves no file, not even a temporary one, and says why.
TEST_F(KpxctlTest, OutputNeverReplacesAFileAndAFailedWriteLeavesNone) {
  const auto out = dir / "out";
  std::filesystem::create_directories(out / "journals");
  std::filesystem::create_directories(out / "raw");
  WriteFileBytes(out / "taken.bin", {'1'});
  WriteFileBytes(out / "target.jur", {'2'});
  std::filesystem::create_symlink("target.jur", out / "link.jur");
  std::filesystem::create_symlink("nowhere.bin", out / "dangling.bin");
  WriteFileBytes(out / "journals" / "journal-15.jur", {'3'});
  WriteFileBytes(out / "raw" / "journal-01.bin", {'4'});
  const auto before = Contents(out);
  struct Case {
    std::string arguments;
    std::filesystem::path named;
  };
  const Case existing[] = {
      {"read-u 0 -o " + (out / "taken.bin").string(), out / "taken.bin"},
      {"read-journal -o " + (out / "link.jur").string(), out / "link.jur"},
      {"read-firmware -o " + (out / "dangling.bin").string(), out / "dangling.bin"},
      {"read-journals -o " + (out / "journals").string(), out / "journals" / "journal-15.jur"},
      {"read-journals --raw -o " + (out / "raw").string(), out / "raw" / "journal-01.bin"},
  };
  for (const Case& c : existing) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Kpxctl(c.arguments, (dir / "no-port").string());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.named.string() + " exists already: not replaced"), std::string::npos) << run.err;
  }
  EXPECT_EQ(Contents(out), before);

  // Past 512 bytes of a file the system refuses to write more: EFBIG, with SIGXFSZ ignored.
  StartEmulator();
  const auto limited = dir / "limited";
  std::filesystem::create_directories(limited);
  const Case failing[] = {
      {"read-u 0 -o " + (limited / "u.bin").string(), limited / "u.bin"},
      {"read-journals --raw -o " + (limited / "journals").string(), limited / "journals" / "journal-01.bin"},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = test::RunCommand(
        "(trap '' XFSZ; ulimit -f 1; exec " + std::string(KPXCTL_PATH) + " --port " + device + " " + c.arguments + ")",
        dir.path);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("cannot write " + c.named.string() + ": " + std::strerror(EFBIG)), std::string::npos)
        << run.err;
  }
  EXPECT_EQ(Contents(limited), (std::map<std::string, std::string>{{"journals", "folder"}}));
}

// None of these runs, though each would mean something with a word ignored (an erase, a write).
// Refused before the port is opened: 64, not the 2 of a port that is not there.
TEST_F(KpxctlTest, WordsACommandDoesNotTakeAreRefusedBeforeAnythingIsSent) {
  std::string tooLong = "raw 80";
  for (int i = 0; i < 256; ++i) tooLong += " 00";
  struct Case {
    std::string arguments;
    const char* errorPart;
  };
  const Case cases[] = {
      {"erase --dry-run", "'--dry-run'"},
      {"version now", "'now'"},
      {"coldstart -o x", "'-o'"},
      {"ping 01", "missing"},
      {"ping 01 02 03", "'03'"},
      {"read-firmware -o", "-o needs a FILE"},
      {"read-u 0 -o ''", "-o needs a FILE"},
      {"read-firmware -o a -o b", "-o given twice"},
      {"read-journal -o a extra", "'extra'"},
      {"read-journals", "-o is required"},
      {"read-u -o a", "missing"},
      {"read-u 1 2 -o a", "'2'"},
      {"write-journal", "missing"},
      {"write-journal a b", "'b'"},
      {"write-journal a -o b", "'-o'"},
      {"read-journal --raw -o a.jur", "--raw is for slot images, but a.jur is named as a journal file"},
      {"write-journal --raw a.JUR", "--raw is for slot images"},
      {"read-u 0 --raw -o a", "'--raw'"},
      {"write-u 1", "missing"},
      {"write-u 1 a --force", "'--force'"},
      {"raw", "missing"},
      {tooLong, "unexpected word '00'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.substr(0, 40));
    const RunResult run = Kpxctl(c.arguments, (dir / "no-port").string());
    EXPECT_EQ(run.status, 64) << run.err;
    EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
  }
}

// What would never end, or is far too big, is refused before it is read: run under a time limit
// so that a client reading first fails rather than hangs.
TEST_F(KpxctlTest, InputThatIsNoFileOfTheRightSizeIsRefusedUnread) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  { std::ofstream(dir / "huge.bin"); }
  std::filesystem::resize_file(dir / "huge.bin", std::uintmax_t{1} << 30);
  WriteFileBytes(dir / "short.bin", Bytes(KPX_UBLOCK_SIZE - 1));
  struct Case {
    std::string arguments;
    const char* errorPart;
  };
  const Case cases[] = {
      {"write-u 0 /dev/zero", "/dev/zero is not a regular file"},
      {"write-journal " + (dir / "fifo").string(), "is not a regular file"},
      {"write-journal " + (dir / "huge.bin").string(), "holds 1073741824 bytes, not 262400"},
      {"write-u 2 " + (dir / "short.bin").string(), "holds 2111 bytes, not 2112"},
      {"write-u 2 " + (dir / "absent.bin").string(), "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = test::RunCommand(
        "timeout 20 " + std::string(KPXCTL_PATH) + " --port " + (dir / "no-port").string() + " " + c.arguments,
        dir.path);
    EXPECT_EQ(run.status, 64) << run.err;
    EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kpx
