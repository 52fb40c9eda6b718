#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_file.h"
#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/recording_device.h"
#include "support/run_command.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::ChildProcess;
using test::ControllerLine;
using test::MakeFrame;
using test::TempDir;

const Bytes kPing = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
const Bytes kPingReply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log line's text after its time stamp, once the stamp has the shape of local time with
// milliseconds.
std::string AfterStamp(const std::string& line) {
  const bool stamped = line.size() > 24 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
                       line[16] == ':' && line[19] == '.' && line[23] == ' ';
  return stamped ? line.substr(24) : "unstamped: " + line;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

class RunRecordsTest : public ::testing::Test {
 protected:
  // The headless emulator serving on its pseudo-terminal, reached through `link` once it answers.
  std::unique_ptr<ChildProcess> Serve(std::vector<std::string> extra,
                                      ChildProcess::Errors errors = ChildProcess::Errors::Inherited) {
    std::vector<std::string> arguments{KPX_EMULATOR_PATH,       "--headless", "--data-dir",
                                       (dir / "data").string(), "--link",     Link()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto emulator = std::make_unique<ChildProcess>(arguments, errors);
    EXPECT_FALSE(test::AnnouncedPty(*emulator).empty());
    return emulator;
  }
  std::string Link() const { return (dir / "line").string(); }

  // What the emulator showed on standard output until it ended by SIGTERM.
  static std::vector<std::string> Stop(ChildProcess& emulator) {
    emulator.Signal(SIGTERM);
    EXPECT_EQ(emulator.Wait(), 0);
    std::vector<std::string> shown;
    while (const auto line = emulator.ReadLine(std::chrono::seconds(2))) shown.push_back(*line);
    return shown;
  }

  TempDir dir;
};

// Each run appends its own part: a START line with the version and the options, then what standard
// output showed, line for line and time for time.
TEST_F(RunRecordsTest, LogFileHoldsEachRunAsStandardOutputShowedIt) {
  const auto log = dir / "run.log";
  std::vector<std::string> expected;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto emulator = Serve({"--log", log.string()});
    {
      ControllerLine line(Link());
      EXPECT_EQ(line.Exchange(kPing, kPingReply.size()), kPingReply);
      EXPECT_EQ(line.Exchange({0x55, 0xAA, 0x00, 0x0B, 0x00, 0x00}, 1, std::chrono::milliseconds(200)), Bytes{});
    }
    const std::vector<std::string> shown = Stop(*emulator);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(AfterStamp(shown[2]), "FAULT Ошибка контрольной суммы в данных контроллера");
    expected.push_back("START kpx-emulator " KPX_PROJECT_VERSION " --headless --data-dir " + (dir / "data").string() +
                       " --link " + Link() + " --log " + log.string());
    expected.insert(expected.end(), shown.begin(), shown.end());
  }
  // The START lines without their time, which no one else shows; every other line whole, time
  // stamp and all.
  std::vector<std::string> written;
  for (const std::string& line : Lines(test::ReadText(log))) {
    written.push_back(AfterStamp(line).rfind("START ", 0) == 0 ? AfterStamp(line) : line);
  }
  EXPECT_EQ(written, expected);
}

// Every chunk as the reader met it, in order, with its direction: a request cut in two shows as
// two records, noise as it came.
TEST_F(RunRecordsTest, CaptureShowsTheSessionToTsharkInOrderWithItsDirections) {
  const auto capture = dir / "run.pcap";
  auto emulator = Serve({"--capture", capture.string()});
  const Bytes fstart = MakeFrame(KPX_CMD_FSTART);
  const Bytes ok = MakeFrame(KPX_REPLY_OK);
  const Bytes read = MakeFrame(KPX_CMD_RDBLOCK);
  const Bytes head(read.begin(), read.begin() + 3);
  const Bytes rest(read.begin() + 3, read.end());
  const Bytes data = MakeFrame(KPX_REPLY_DATA, Bytes(64, 0xFF));
  const Bytes noise{0x01, 0x02, 0x03};
  {
    ControllerLine line(Link());
    ASSERT_EQ(line.Exchange(kPing, kPingReply.size()), kPingReply);
    ASSERT_EQ(line.Exchange(fstart, ok.size()), ok);
    line.Exchange(head, 0);
    // Long enough for the reader to take the head alone, well short of the pause after which an
    // unfinished frame is given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(line.Exchange(rest, data.size()), data);
    line.Exchange(noise, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Stop(*emulator);

  const test::RunResult shown = test::RunCommand(
      "tshark -r " + capture.string() + " -T fields -e rtacser.eventtype -e data.data -e frame.time_epoch", dir.path);
  ASSERT_NE(shown.status, 127) << "tshark is missing: scripts/install-deps.sh installs it";
  EXPECT_EQ(shown.status, 0) << shown.err;
  for (const std::string& complaint : Lines(shown.err)) {
    EXPECT_NE(complaint.find("Running as user \"root\""), std::string::npos) << "tshark complained: " << complaint;
  }
  const std::pair<const char*, Bytes> records[] = {
      {"0x02", kPing}, {"0x01", kPingReply}, {"0x02", fstart}, {"0x01", ok},
      {"0x02", head},  {"0x02", rest},       {"0x01", data},   {"0x02", noise},
  };
  const std::vector<std::string> rows = Lines(shown.out);
  ASSERT_EQ(rows.size(), std::size(records)) << shown.out;
  double previous = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    std::istringstream fields(rows[i]);
    std::string event;
    std::string bytes;
    double when = 0;
    fields >> event >> bytes >> when;
    EXPECT_EQ(event, records[i].first);
    EXPECT_EQ(bytes, Hex(records[i].second));
    EXPECT_GE(when, previous);
    previous = when;
  }
}

// Refused before anything else is done: no line served, no image folder made. A FIFO that no
// program reads from is refused at once, not waited on with the stop signals blocked.
TEST_F(RunRecordsTest, ARecordThatCannotBeOpenedEndsTheRunNamingIt) {
  const auto missing = dir / "missing" / "run.log";
  const auto fifo = dir / "fifo";
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A run that waits for ever is killed: the test fails instead of hanging.
  const std::string emulator =
      "timeout -s KILL 60 " + std::string(KPX_EMULATOR_PATH) + " --data-dir " + (dir / "data").string();
  const std::string kpxctl = "timeout -s KILL 60 " + std::string(KPXCTL_PATH) + " --port /dev/kpx-no-such-port";
  const std::string window = "QT_QPA_PLATFORM=offscreen " + emulator + " --pty";
  const std::string unread = "no program reads from this FIFO";
  struct Case {
    std::string command;
    std::filesystem::path named;
    std::string reason;
  };
  const Case cases[] = {
      {emulator + " --headless --log " + missing.string(), missing, std::strerror(ENOENT)},
      {emulator + " --headless --capture " + (dir / "folder").string(), dir / "folder", std::strerror(EISDIR)},
      {window + " --log " + missing.string(), missing, std::strerror(ENOENT)},
      {kpxctl + " --log " + missing.string() + " ping", missing, std::strerror(ENOENT)},
      {emulator + " --headless --log " + fifo.string(), fifo, unread},
      {emulator + " --headless --capture " + fifo.string(), fifo, unread},
      {window + " --capture " + fifo.string(), fifo, unread},
      {kpxctl + " --log " + fifo.string() + " ping", fifo, unread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const test::RunResult run = test::RunCommand(c.command, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("'" + c.named.string() + "': " + c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  }
}

// A pipe that a program reads from takes the log as a file does.
TEST_F(RunRecordsTest, AFifoThatAProgramReadsGetsTheLog) {
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  // The run ends when the port cannot be opened, after its START and FAULT lines.
  const std::string emulator = std::string(KPX_EMULATOR_PATH) + " --headless --no-reconnect --data-dir " +
                               (dir / "data").string() + " --port /dev/kpx-no-such-port --log " + fifo.string();
  const test::RunResult run = test::RunCommand(emulator, dir.path);
  EXPECT_EQ(run.status, 2) << run.err;
  std::string got;
  char buffer[4'096];
  for (ssize_t count; (count = ::read(reader, buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(reader);
  const std::vector<std::string> lines = Lines(got);
  ASSERT_EQ(lines.size(), 2u) << got;
  EXPECT_EQ(AfterStamp(lines[0]).rfind("START kpx-emulator ", 0), 0u) << lines[0];
  EXPECT_NE(run.out.find(AfterStamp(lines[1])), std::string::npos) << run.out;
}

// A record that names an image file (by another name, a link, a hard link, a link to an image not
// made yet) or the other record is refused before either record is opened: the images and the
// other record stay as they were, in the headless program and in the window.
TEST_F(RunRecordsTest, ARecordThatWouldWriteIntoAnImageOrTheOtherRecordIsRefused) {
  const auto data = dir / "data";
  const auto fresh = dir / "fresh";
  ASSERT_EQ(
      test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --data-dir " + data.string() + " --erase", dir.path).status,
      0);
  std::filesystem::create_directory(fresh);
  std::filesystem::create_symlink(data / "KPX_memf.bin", dir / "firmware.pcap");
  std::filesystem::create_hard_link(data / "KPX_memj.bin", dir / "journals.log");
  std::filesystem::create_symlink(fresh / "KPX_memu.bin", dir / "not-yet.pcap");
  test::WriteFileBytes(dir / "kept.log", {'k', '\n'});
  const auto images = [&] {
    std::string all;
    for (const char* name : {"KPX_memf.bin", "KPX_memj.bin", "KPX_memu.bin"}) all += test::ReadText(data / name);
    return all;
  };
  const std::string before = images();
  const std::string emulator = "timeout -s KILL 60 " + std::string(KPX_EMULATOR_PATH) + " --data-dir ";
  const std::string headless = emulator + data.string() + " --headless";
  const std::string image = "это файл образа памяти '";
  struct Case {
    std::string command;
    std::string told;
  };
  const Case cases[] = {
      {headless + " --capture " + (dir / "firmware.pcap").string(),
       "файл захвата '" + (dir / "firmware.pcap").string() + "': " + image + (data / "KPX_memf.bin").string()},
      {headless + " --capture " + (data / ".." / "data" / "KPX_memu.bin").string(),
       image + (data / "KPX_memu.bin").string()},
      {headless + " --log " + (dir / "journals.log").string(),
       "файл журнала '" + (dir / "journals.log").string() + "': " + image + (data / "KPX_memj.bin").string()},
      {emulator + fresh.string() + " --headless --capture " + (dir / "not-yet.pcap").string(),
       image + (fresh / "KPX_memu.bin").string()},
      {headless + " --log " + (dir / "kept.log").string() + " --capture " + (dir / "." / "kept.log").string(),
       "'" + (dir / "." / "kept.log").string() + "': это и файл журнала '" + (dir / "kept.log").string() + "'"},
      {headless + " --log " + (dir / "new.log").string() + " --capture " + (dir / "." / "new.log").string(),
       "это и файл журнала '" + (dir / "new.log").string() + "'"},
      {"QT_QPA_PLATFORM=offscreen " + emulator + data.string() + " --pty --capture " + (dir / "firmware.pcap").string(),
       image + (data / "KPX_memf.bin").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const test::RunResult run = test::RunCommand(c.command, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(images(), before);
  EXPECT_TRUE(std::filesystem::is_empty(fresh));
  EXPECT_EQ(test::ReadText(dir / "kept.log"), "k\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "new.log"));
}

// A disk that fills while the line is served: each record tells it once, with the file and the
// system's reason, and the controller is answered all the while.
TEST_F(RunRecordsTest, AFullDiskIsToldOnceAndTheLineIsStillServed) {
  // Room for one page of each record.
  test::SmallDisk small(dir.path, 8 * 1'024);
  if (!small.mounted) GTEST_SKIP() << "a small file system to fill needs mounting, which needs root";
  const auto& disk = small.path;
  const std::string logFull =
      "Журнал больше не записывается в файл " + (disk / "run.log").string() + ": " + std::strerror(ENOSPC);
  const std::string captureFull =
      "Захват обмена больше не записывается в файл " + (disk / "run.pcap").string() + ": " + std::strerror(ENOSPC);
  auto emulator = Serve({"--log", (disk / "run.log").string(), "--capture", (disk / "run.pcap").string()},
                        ChildProcess::Errors::WithOutput);
  int logTold = 0;
  int captureTold = 0;
  const auto count = [&](const std::string& line) {
    logTold += line.find(logFull) != std::string::npos;
    captureTold += line.find(captureFull) != std::string::npos;
  };
  {
    ControllerLine line(Link());
    for (int i = 0; i < 200; ++i) ASSERT_EQ(line.Exchange(kPing, kPingReply.size()), kPingReply) << i;
    while (logTold == 0 || captureTold == 0) {
      const auto shown = emulator->ReadLine();
      ASSERT_TRUE(shown.has_value()) << "the full disk was not told while the line was served";
      count(*shown);
    }
    for (int i = 0; i < 50; ++i) ASSERT_EQ(line.Exchange(kPing, kPingReply.size()), kPingReply) << i;
  }
  for (const std::string& shown : Stop(*emulator)) count(shown);
  EXPECT_EQ(logTold, 1);
  EXPECT_EQ(captureTold, 1);
  const test::CaptureFile kept = test::ReadCapture(disk / "run.pcap");
  EXPECT_FALSE(kept.records.empty());
  EXPECT_TRUE(kept.whole) << "cut back to its last whole record";
  const std::string logged = test::ReadText(disk / "run.log");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), '\n') << "cut back to its last whole line: " << logged.substr(logged.rfind('\n') + 1);
}

// Both ends of a test side by side: kpxctl's requests and replies in the emulator's line format.
TEST_F(RunRecordsTest, KpxctlLogsItsSideOfTheLineInTheSameFormat) {
  const auto emulatorLog = dir / "emulator.log";
  const auto kpxctlLog = dir / "kpxctl.log";
  auto emulator = Serve({"--log", emulatorLog.string()});
  const std::string kpxctl =
      std::string(KPXCTL_PATH) + " --port " + Link() + " --timeout 1000 --retries 0 --log " + kpxctlLog.string();
  EXPECT_EQ(test::RunCommand(kpxctl + " ping", dir.path).status, 0);
  EXPECT_EQ(test::RunCommand(kpxctl + " raw 07", dir.path).status, 1);
  Stop(*emulator);

  std::vector<std::string> written;
  for (const std::string& line : Lines(test::ReadText(kpxctlLog))) written.push_back(AfterStamp(line));
  const std::string start = "START kpxctl --port " + Link() + " --timeout 1000 --retries 0 --log " + kpxctlLog.string();
  const std::vector<std::string> expected{
      start + " ping",
      "COMMAND KPX_CMD_PING: 55 AA 00 80 02 12 34 38",
      "OK KPX_REPLY_PING: 55 AA 00 7F 04 ED CB 00 00 C5",
      start + " raw 07",
      "COMMAND command 0x07: 55 AA 00 07 00 F9",
      "FAULT no reply",
  };
  EXPECT_EQ(written, expected);
  const std::vector<std::string> served = Lines(test::ReadText(emulatorLog));
  ASSERT_EQ(served.size(), 4u);
  EXPECT_EQ(AfterStamp(served[1]), "COMMAND KPX_CMD_PING");
  EXPECT_EQ(AfterStamp(served[3]), "FAULT Ошибка! Неизестная команда KPX код = 0x7");
}

// A reply cut short is logged as such and spoils nothing after it: the log cuts frames exchange by
// exchange, as kpxctl does.
TEST_F(RunRecordsTest, KpxctlLogsTheReplyAfterACutOneWhole) {
  const auto kpxctlLog = dir / "kpxctl.log";
  auto emulator = Serve({"--fault", "cut-reply,first=1"});
  const std::string kpxctl =
      std::string(KPXCTL_PATH) + " --port " + Link() + " --timeout 200 --retries 1 --log " + kpxctlLog.string();
  EXPECT_EQ(test::RunCommand(kpxctl + " version", dir.path).status, 0);
  Stop(*emulator);

  const std::vector<std::string> written = Lines(test::ReadText(kpxctlLog));
  ASSERT_FALSE(written.empty());
  for (const std::string& line : written) EXPECT_EQ(line.find("wrong checksum"), std::string::npos) << line;
  EXPECT_EQ(AfterStamp(written.back()).rfind("OK KPX_REPLY_DATA: ", 0), 0u) << written.back();
}

// The window keeps the same records as the headless program.
TEST_F(RunRecordsTest, TheWindowKeepsTheLogFileAndTheCapture) {
  const auto log = dir / "window.log";
  const auto capture = dir / "window.pcap";
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ChildProcess window({KPX_EMULATOR_PATH, "--data-dir", (dir / "data").string(), "--pty", "--log", log.string(),
                       "--capture", capture.string()});
  const std::string device = test::AnnouncedPty(window);
  ASSERT_FALSE(device.empty());
  {
    ControllerLine line(device);
    EXPECT_EQ(line.Exchange(kPing, kPingReply.size()), kPingReply);
  }
  window.Signal(SIGTERM);
  EXPECT_EQ(window.Wait(std::chrono::seconds(20)), 0);

  std::vector<std::string> written;
  for (const std::string& line : Lines(test::ReadText(log))) written.push_back(AfterStamp(line));
  const std::vector<std::string> expected{"START kpx-emulator " KPX_PROJECT_VERSION " --data-dir " +
                                              (dir / "data").string() + " --pty --log " + log.string() + " --capture " +
                                              capture.string(),
                                          "COMMAND KPX_CMD_PING", "OK OK"};
  EXPECT_EQ(written, expected);
  const test::CaptureFile file = test::ReadCapture(capture);
  ASSERT_EQ(file.records.size(), 2u);
  EXPECT_EQ(file.records[0].bytes, kPing);
  EXPECT_EQ(file.records[1].bytes, kPingReply);
  EXPECT_EQ(file.records[0].event, 0x02);
  EXPECT_EQ(file.records[1].event, 0x01);
}

}  // namespace
}  // namespace kpx
