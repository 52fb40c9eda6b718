/*
 * Records a kpxctl session through an emulator's capture and replays it from both sides. kpxctl
 * replay sends the recorded requests to a served emulator and compares the replies; the emulator's
 * --replay answers from the capture until a request departs from it. The fixture loads firmware
 * into one data folder per image, runs the headless emulator as a child process behind a link
 * path, and drives it with kpxctl. RecordSession must run first in the tests that use its capture.
 * Malformed capture files are refused by both programs with status 64.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ChildProcess;
using test::RunResult;

// A kpxctl session recorded once by an emulator's capture (read-firmware, a ping, the clock), then
// played again by either side.
class ReplayTest : public ::testing::Test {
 protected:
  void RecordSession() {
    // Both folders get the same 200,000-byte pattern except one byte in other. XOR with 0xFF
    // changes that byte whatever its value, so the first difference a replay meets is at
    // kDifferingByte.
    Load("recorded", test::PatternBytes(200'000, 3));
    Bytes other = test::PatternBytes(200'000, 3);
    other[kDifferingByte] ^= 0xFF;
    Load("other", other);
    // A clock frozen at 1,000,000,000 fixes the recorded rtc reply, which the replaying emulator
    // later returns unchanged.
    auto recording = Serve("recorded", {"--rtc", "@1000000000", "--rtc-frozen", "--capture", Capture()});
    ASSERT_EQ(Kpxctl("--quiet read-firmware -o " + (dir / "recorded.bin").string()).status, 0);
    ASSERT_EQ(Kpxctl("ping").status, 0);
    ASSERT_EQ(Kpxctl("rtc").status, 0);
    // The recording emulator ends before its capture is read or the link is served again.
    Stop(*recording);
  }

  void Load(const std::string& folder, const Bytes& firmware) {
    test::WriteFileBytes(dir / (folder + ".fw"), firmware);
    const RunResult load = test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --data-dir " + (dir / folder).string() +
                                                " --load-firmware " + (dir / (folder + ".fw")).string(),
                                            dir.path);
    // Shows the emulator's error output when the load fails.
    ASSERT_EQ(load.status, 0) << load.err;
  }

  // The headless emulator on the images of `folder`, reached through the link once it answers.
  std::unique_ptr<ChildProcess> Serve(const std::string& folder, std::vector<std::string> extra) {
    std::vector<std::string> arguments{KPX_EMULATOR_PATH,       "--headless", "--data-dir",
                                       (dir / folder).string(), "--link",     Link()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto emulator = std::make_unique<ChildProcess>(arguments);
    EXPECT_FALSE(test::AnnouncedPty(*emulator).empty());
    return emulator;
  }

  // What the emulator showed until it ended by SIGTERM.
  static std::vector<std::string> Stop(ChildProcess& emulator) {
    emulator.Signal(SIGTERM);
    EXPECT_EQ(emulator.Wait(), 0);
    // Each wait for a line lasts up to two seconds, and the first wait that brings none ends the
    // reading.
    std::vector<std::string> shown;
    while (const auto line = emulator.ReadLine(std::chrono::seconds(2))) shown.push_back(*line);
    return shown;
  }

  RunResult Kpxctl(const std::string& arguments) {
    return test::RunCommand(std::string(KPXCTL_PATH) + " --port " + Link() + " " + arguments, dir.path);
  }

  std::string Link() const { return (dir / "line").string(); }
  std::string Capture() const { return (dir / "session.pcap").string(); }

  // In block 1,562 of F, its data byte 32.
  static constexpr std::size_t kDifferingByte = 100'000;
  test::TempDir dir;
};

TEST_F(ReplayTest, KpxctlFindsNoDifferenceOnTheSameDeviceAndTheFirstOneOnAnother) {
  ASSERT_NO_FATAL_FAILURE(RecordSession());
  {
    // Another clock: its replies differ only when asked to be compared.
    auto same = Serve("recorded", {"--rtc", "@2000000000", "--rtc-frozen"});
    // Same images, another frozen clock: without --compare-clock the clock reply is judged by
    // status and length only, so the replay passes.
    const RunResult replay = Kpxctl("replay " + Capture());
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(replay.out,
              "4,100 requests replayed: every reply as recorded (1 clock reply compared by status and length only)\n");
    const RunResult clock = Kpxctl("replay --compare-clock " + Capture());
    // The clock request is the last of the session, 4,100 of 4,100; with --compare-clock its
    // differing time makes the run fail with status 1.
    EXPECT_EQ(clock.status, 1) << clock.err;
    EXPECT_NE(clock.err.find("request 4,100 of 4,100, KPX_CMD_RD_RTC, is not answered as recorded"), std::string::npos)
        << clock.err;
    Stop(*same);
  }
  auto other = Serve("other", {});
  const RunResult replay = Kpxctl("replay " + Capture());
  EXPECT_EQ(replay.status, 1);
  EXPECT_EQ(replay.out, "");
  // FSTART is the first request, block 0 the second.
  EXPECT_NE(replay.err.find("kpxctl replay: request 1,564 of 4,100, KPX_CMD_RDBLOCK at block 1,562 of F since its "
                            "FSTART, bytes 99,968 … 100,031, is not answered as recorded\n"
                            "  request:  55 AA 00 04 00 FC\n"),
            std::string::npos)
      << replay.err;
  // kDifferingByte is 100,000. The first 1,562 blocks of 64 bytes end at 99,968, which leaves data
  // byte 32 of block 1,562. That block is request 1,564, since block 0 is request 2. Five frame
  // bytes before the data make it byte 37 of the reply.
  EXPECT_NE(replay.err.find("\n  byte 37 of the reply (data byte 32): "), std::string::npos) << replay.err;
}

TEST_F(ReplayTest, EmulatorAnswersAsTheCaptureDidUntilTheControllerDeparts) {
  ASSERT_NO_FATAL_FAILURE(RecordSession());
  const auto log = dir / "replay.log";
  auto replaying = Serve("other", {"--replay", Capture(), "--log", log.string()});
  ASSERT_EQ(Kpxctl("--quiet read-firmware -o " + (dir / "replayed.bin").string()).status, 0);
  // The images in other differ, yet the firmware read matches the recording, so every block was
  // answered from the capture.
  EXPECT_EQ(test::ReadFileBytes(dir / "replayed.bin"), test::ReadFileBytes(dir / "recorded.bin"));
  EXPECT_EQ(Kpxctl("ping").status, 0);
  EXPECT_EQ(Kpxctl("rtc").out, "rtc 1000000000 (2001-09-09 01:46:40 UTC)\n");
  // Beyond the recording the device answers.
  const RunResult beyond = Kpxctl("ping 01 02");
  // rfind at 0 checks that the output begins with the echo. This ping comes after the 4,100
  // recorded requests and is answered by the device.
  EXPECT_EQ(beyond.out.rfind("ping 01 02: echo FE FD 00 00", 0), 0u) << beyond.out << beyond.err;
  Stop(*replaying);
  const std::string told = test::ReadText(log);
  for (const char* line : {
           "OK Ответы из захвата " /* the file, then */,
           ", запросов: 4100\n",
           "OK Ответ из захвата вместо ответа устройства: код 0 L=64 D=",
           "OK Захват повторён до конца: запросов 4100\n",
           "FAULT Повтор захвата: запрос 4101 (KPX_CMD_PING 55 AA 00 80 02 01 02 7B) сверх записанных; дальше "
           "отвечает устройство\n",
       }) {
    EXPECT_NE(told.find(line), std::string::npos) << line;
  }

  auto departing = Serve("other", {"--replay", Capture(), "--log", log.string()});
  // A new replay of the same capture: the first request agrees with the recording's first and gets
  // its recorded reply.
  EXPECT_EQ(Kpxctl("raw 0E").out, "55 AA 00 01 00 FF\n");
  // Answered by the device, the recording expecting a block read there.
  EXPECT_EQ(Kpxctl("raw 05").status, 0);
  Stop(*departing);
  EXPECT_NE(
      test::ReadText(log).find("FAULT Повтор захвата прерван на запросе 2 из 4100, блок 0 области F от её FSTART, "
                               "байты 0…63: пришёл KPX_CMD_RDREPEAT 55 AA 00 05 00 FB, в записи KPX_CMD_RDBLOCK "
                               "55 AA 00 04 00 FC; дальше отвечает устройство\n"),
      std::string::npos)
      << test::ReadText(log);
}

// A reply lost in the recording must be lost again: kpxctl's repeat of the ping is the recording's
// next request, and a replay that sent anything again would be out of step with it.
TEST_F(ReplayTest, KpxctlWaitsOutARecordedSilenceAndTellsAReplyInItsPlace) {
  // The first reply is lost both while recording and while replaying on the same device, so the
  // silence recurs where the recording holds it.
  const std::vector<std::string> losing{"--fault", "lose-reply,first=1"};
  std::vector<std::string> recording = losing;
  recording.insert(recording.end(), {"--capture", Capture()});
  auto recorder = Serve("recorded", recording);
  // kpxctl still succeeds after the lost reply by sending the ping again, which becomes the
  // recording's second request.
  ASSERT_EQ(Kpxctl("--quiet ping").status, 0);
  Stop(*recorder);

  auto same = Serve("recorded", losing);
  const RunResult replay = Kpxctl("replay " + Capture());
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(replay.out, "2 requests replayed: every reply as recorded\n");
  Stop(*same);

  // Without the fault the device answers the first ping, which the recording holds as silence.
  auto answering = Serve("recorded", {});
  const RunResult differs = Kpxctl("replay " + Capture());
  EXPECT_EQ(differs.status, 1);
  EXPECT_EQ(differs.err,
            "kpxctl replay: request 1 of 2, KPX_CMD_PING, is not answered as recorded\n"
            "  request:  55 AA 00 80 02 12 34 38\n"
            "  recorded: no reply\n"
            "  heard:    55 AA 00 7F 04 ED CB 00 00 C5\n");
}

// Refused before the port is opened or the line served, with the file and what is wrong with it.
TEST_F(ReplayTest, FilesThatHoldNoWholeSessionAreRefusedByBothPrograms) {
  ASSERT_NO_FATAL_FAILURE(RecordSession());
  const Bytes session = test::ReadFileBytes(Capture());
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    // A copy of the session with one byte replaced, so the recording stays whole for the other
    // rows; changed(20, 1) writes 1 into the link type field of the pcap file header.
    Bytes file = session;
    file[at] = value;
    return file;
  };
  // 24 is the pcap file header and 16 a record header; the sum, 82, is the offset that the
  // data-lost row sets to 0x05.
  const std::size_t secondEvent = 24 + 16 + 12 + 6 + 16 + 8;  // after FSTART's record
  const struct {
    const char* name;
    Bytes file;
    const char* told;
  } cases[] = {
      {"empty", {}, "is not a pcap capture: it holds 0 bytes"},
      {"firmware", test::PatternBytes(1'000, 3), "is not a pcap capture"},
      {"pcapng", {0x0A, 0x0D, 0x0D, 0x0A, 0x1C, 0, 0, 0}, "is a pcapng capture: save it as pcap"},
      {"ethernet", changed(20, 1), "holds link type 1, not 250"},
      {"cut-short", Bytes(session.begin(), session.end() - 3), "is cut short in record"},
      {"data-lost", changed(secondEvent, 0x05), "marks data lost at record 2"},
      {"header-only", Bytes(session.begin(), session.begin() + 24), "holds no request"},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& c : cases) {
    const auto path = dir / (std::string(c.name) + ".pcap");
    test::WriteFileBytes(path, c.file);
    files.emplace_back(path.string(), path.string() + " " + c.told);
  }
  // Besides the written files, a path that does not exist and the temporary folder itself are
  // refused, each with its own reason.
  files.emplace_back((dir / "missing.pcap").string(), (dir / "missing.pcap").string() + ": No such file or directory");
  files.emplace_back(dir.path.string(), dir.path.string() + " is a folder");
  for (const auto& [path, told] : files) {
    SCOPED_TRACE(path);
    const RunResult replay = test::RunCommand(
        std::string(KPXCTL_PATH) + " --port " + (dir / "no-port").string() + " replay " + path, dir.path);
    // The port named does not exist, so the status 64 and the message can come only from the check
    // of the capture.
    EXPECT_EQ(replay.status, 64);
    EXPECT_EQ(replay.err.rfind("kpxctl replay: ", 0), 0u) << replay.err;
    EXPECT_NE(replay.err.find(told), std::string::npos) << replay.err;
    const RunResult emulator = test::RunCommand(
        std::string(KPX_EMULATOR_PATH) + " --headless --data-dir " + (dir / "fresh").string() + " --replay " + path,
        dir.path);
    // The emulator refuses the same file as an error of --replay with the same status and never
    // creates its data folder.
    EXPECT_EQ(emulator.status, 64);
    EXPECT_NE(emulator.err.find("option --replay: "), std::string::npos) << emulator.err;
    EXPECT_NE(emulator.err.find(told), std::string::npos) << emulator.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "fresh"));
  }
}

}  // namespace
}  // namespace kpx
