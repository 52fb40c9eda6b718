#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "memory/memory_store.h"
#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/process_memory.h"
#include "support/pty_pair.h"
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
using test::ResidentKilobytes;
using test::TempDir;

const Bytes kPing = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
const Bytes kPingReply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
const Bytes kOk = MakeFrame(KPX_REPLY_OK);

class FaultsTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> StartEmulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{KPX_EMULATOR_PATH, "--headless", "--data-dir", Data().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(arguments);
  }
  std::filesystem::path Data() const { return dir / "data"; }

  TempDir dir;
};

TEST_F(FaultsTest, KilledWhileAJournalIsWrittenKeepsEveryAcknowledgedBlock) {
  auto emulator = StartEmulator();
  const std::string device = test::AnnouncedPty(*emulator);
  ASSERT_FALSE(device.empty());
  constexpr std::uint32_t kAcknowledged = 1'000;
  const Bytes journal = PatternBytes(kAcknowledged * 64, 3);
  {
    ControllerLine line(device);
    ASSERT_EQ(line.Exchange(MakeFrame(KPX_CMD_JSTART), kOk.size()), kOk);
    for (std::uint32_t block = 0; block < kAcknowledged; ++block) {
      const Bytes data(journal.begin() + block * 64, journal.begin() + block * 64 + 64);
      ASSERT_EQ(line.Exchange(MakeFrame(KPX_CMD_WRBLOCK, data), kOk.size()), kOk) << block;
    }
    emulator->Signal(SIGKILL);
    emulator->Wait();
  }
  MemoryStore store;
  ASSERT_TRUE(store.Open(Data())) << store.LastError();
  const AreaHeader& header = *store.AreaJ().header;
  EXPECT_EQ(header.writePos, kAcknowledged * 64);
  EXPECT_EQ(header.writeStart, (kAcknowledged - 1) * 64);
  EXPECT_EQ(header.writeJournal, 0);
  EXPECT_TRUE(std::equal(journal.begin(), journal.end(), store.AreaJ().data));
}

TEST_F(FaultsTest, LineHungUpMidFrameIsLoggedOnceAndServedAgain) {
  const auto link = dir / "port";
  auto first = std::make_unique<test::PtyPair>();
  std::filesystem::create_symlink(first->path, link);
  auto emulator = StartEmulator({"--port", link.string()});
  ASSERT_TRUE(test::Eventually([&] {
    first->Write(kPing);
    return first->Read(kPingReply.size(), std::chrono::milliseconds(200)) == kPingReply;
  }));
  first->Write(Bytes(kPing.begin(), kPing.begin() + 5));  // half a request, never finished
  test::PtyPair second;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(second.path, link);
  first.reset();  // the hang-up

  ASSERT_TRUE(test::Eventually(
      [&] {
        second.Write(kPing);
        return second.Read(kPingReply.size(), std::chrono::milliseconds(200)) == kPingReply;
      },
      std::chrono::seconds(10)));
  int faults = 0;
  while (const auto line = emulator->ReadLine(std::chrono::milliseconds(300))) {
    if (line->find(" FAULT ") != std::string::npos) {
      ++faults;
      EXPECT_NE(line->find("WaitCommEvent() error"), std::string::npos) << *line;
    }
  }
  EXPECT_EQ(faults, 1);
}

TEST_F(FaultsTest, SecondEmulatorOnTheSamePortOrImagesIsRefused) {
  test::PtyPair adapter;
  auto first = StartEmulator({"--port", adapter.path});
  ASSERT_TRUE(test::Eventually([&] {
    adapter.Write(kPing);
    return adapter.Read(kPingReply.size(), std::chrono::milliseconds(200)) == kPingReply;
  }));

  const auto otherImages = dir / "other";
  const auto samePort = test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --headless --no-reconnect --data-dir " +
                                             otherImages.string() + " --port " + adapter.path,
                                         dir.path);
  EXPECT_EQ(samePort.status, 2);
  EXPECT_NE(samePort.out.find("Невозможно открыть последовательный порт '" + adapter.path + "'"), std::string::npos)
      << samePort.out;

  for (const char* command : {" --headless --pty", " --erase"}) {
    SCOPED_TRACE(command);
    const auto sameImages =
        test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --data-dir " + Data().string() + command, dir.path);
    EXPECT_EQ(sameImages.status, 3);
    EXPECT_NE(sameImages.err.find("уже используется другим экземпляром эмулятора"), std::string::npos)
        << sameImages.err;
  }
}

TEST_F(FaultsTest, ForeignHeadersAreServedAndAnUnusableFolderIsRefused) {
  std::filesystem::create_directories(Data());
  const std::pair<const char*, std::size_t> files[] = {
      {KPX_FILE_F, 262'304}, {KPX_FILE_J, 3'936'096}, {KPX_FILE_U, 8'544}};
  for (const auto& [name, size] : files) {
    test::WriteFileBytes(Data() / name, Bytes(size, 0xFF));  // every cursor and index at its worst
  }
  auto emulator = StartEmulator();
  const std::string device = test::AnnouncedPty(*emulator);
  ControllerLine line(device);
  for (const auto& request : {MakeFrame(KPX_CMD_RDBLOCK), MakeFrame(KPX_CMD_RDREPEAT), MakeFrame(KPX_CMD_JSTART),
                              MakeFrame(KPX_CMD_WRBLOCK, {1, 2}), MakeFrame(KPX_CMD_FINISHWR),
                              MakeFrame(KPX_CMD_USTART, {255}), MakeFrame(KPX_CMD_RDBLOCK)}) {
    EXPECT_FALSE(line.Exchange(request, 6).empty());
  }
  EXPECT_EQ(line.Exchange(kPing, kPingReply.size()), kPingReply);

  for (const char* command : {" --erase", " --headless --pty"}) {
    SCOPED_TRACE(command);
    const auto refused =
        test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --data-dir /proc/kpx-images" + command, dir.path);
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("Невозможно создать папку файлов образов памяти '/proc/kpx-images': "),
              std::string::npos)
        << refused.err;
  }
}

// A peer that writes requests for seconds and never reads: the replies it leaves unread must not
// hold the emulator's reading up, nor its stop (the reader waits for room with everything else).
TEST_F(FaultsTest, PeerThatNeverReadsNeitherStallsNorClosesTheLine) {
  auto emulator = StartEmulator();
  const std::string device = test::AnnouncedPty(*emulator);
  // The log is read all the while, as a terminal would take it.
  std::vector<std::string> lostLines;
  std::thread logReader([&] {
    while (const auto line = emulator->ReadLine(std::chrono::seconds(30))) {
      if (line->find("WriteFile error") != std::string::npos || line->find("WaitCommEvent") != std::string::npos) {
        lostLines.push_back(*line);
      }
    }
  });
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios raw{};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);
  // Far more replies than the line holds: the line fills and stays full.
  for (int sent = 0; sent < 20'000;) {
    if (::write(fd, kPing.data(), kPing.size()) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      ++sent;
    }
  }
  emulator->Signal(SIGTERM);
  // The port lets go at once; the log of seconds of traffic gets its two seconds to go out.
  EXPECT_EQ(emulator->Wait(std::chrono::seconds(5)), 0) << "the replies nobody reads must not hold the emulator";
  ::close(fd);
  logReader.join();
  // The line itself is never given up.
  EXPECT_EQ(lostLines, std::vector<std::string>{});
}

TEST_F(FaultsTest, StormOfNoiseAndFramesLeavesTheEmulatorServing) {
  auto emulator = StartEmulator();
  const std::string device = test::AnnouncedPty(*emulator);
  ControllerLine line(device);
  ASSERT_EQ(line.Exchange(kPing, kPingReply.size()), kPingReply);
  const long before = ResidentKilobytes(emulator->Pid());

  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  std::mt19937 random(8);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::uint8_t buffer[4096];
    while (!stop) {
      if (::read(fd, buffer, sizeof buffer) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int bursts = 0; bursts < 20'000; ++bursts) {
    Bytes burst(static_cast<std::size_t>(random() % 300));
    for (auto& byte : burst) byte = static_cast<std::uint8_t>(random());
    const Bytes frame = random() % 2 ? kPing : MakeFrame(KPX_CMD_RDBLOCK);
    burst.insert(burst.end(), frame.begin(), frame.end());
    [[maybe_unused]] const ssize_t written = ::write(fd, burst.data(), burst.size());
  }
  stop = true;
  drain.join();
  ::close(fd);

  // Noise may leave a frame start waiting; a clean request after at most one frame of it is answered.
  ASSERT_TRUE(test::Eventually([&] {
    const Bytes reply = line.Exchange(kPing, kPingReply.size());
    return reply.size() >= kPingReply.size() &&
           std::equal(kPingReply.begin(), kPingReply.end(), reply.end() - static_cast<long>(kPingReply.size()));
  }));
  const long after = ResidentKilobytes(emulator->Pid());
  EXPECT_LT(after - before, 64 * 1024) << before << " kB before, " << after << " kB after";
  emulator->Signal(SIGTERM);
  EXPECT_EQ(emulator->Wait(), 0);
}

// Another program replaces, removes or cuts short an image while the emulator serves. The journal
// is not acknowledged, nothing read from a file cut short goes out as data, and the emulator ends
// in order: the fault logged with the file's name, its link removed, status 3.
TEST_F(FaultsTest, ImageChangedWhileServedStopsTheServiceInOrder) {
  using Path = std::filesystem::path;
  struct Case {
    const char* name;
    void (*change)(const Path&);
    Bytes request;
    const char* reason;
  };
  const Case cases[] = {
      {"replaced",
       [](const Path& image) {
         test::WriteFileBytes(image.string() + ".other", Bytes(3'936'096, 0));
         std::filesystem::rename(image.string() + ".other", image);
       },
       MakeFrame(KPX_CMD_FINISHWR), "заменён или удалён"},
      {"removed", [](const Path& image) { std::filesystem::remove(image); }, MakeFrame(KPX_CMD_FINISHWR),
       "заменён или удалён"},
      {"cut short", [](const Path& image) { std::filesystem::resize_file(image, 0); }, MakeFrame(KPX_CMD_RDBLOCK),
       "укорочен"},
      {"smaller copy over it", [](const Path& image) { test::WriteFileBytes(image, PatternBytes(100)); },
       MakeFrame(KPX_CMD_RDBLOCK), "укорочен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path folder = dir / c.name;
    const Path link = dir / (std::string(c.name) + ".line");
    ChildProcess emulator({KPX_EMULATOR_PATH, "--headless", "--data-dir", folder.string(), "--link", link.string()},
                          ChildProcess::Errors::WithOutput);
    ASSERT_FALSE(test::AnnouncedPty(emulator).empty());
    {
      ControllerLine line(link.string());
      ASSERT_EQ(line.Exchange(MakeFrame(KPX_CMD_JSTART), kOk.size()), kOk);
      ASSERT_EQ(line.Exchange(MakeFrame(KPX_CMD_WRBLOCK, PatternBytes(64)), kOk.size()), kOk);
      c.change(folder / KPX_FILE_J);
      EXPECT_NE(line.Exchange(c.request, 6, std::chrono::milliseconds(500)), kOk);
    }
    EXPECT_EQ(emulator.Wait(std::chrono::seconds(5)), 3);
    bool named = false;
    while (const auto line = emulator.ReadLine(std::chrono::milliseconds(500))) {
      named = named || (line->find(" FAULT ") != std::string::npos &&
                        line->find((folder / KPX_FILE_J).string()) != std::string::npos &&
                        line->find(c.reason) != std::string::npos);
    }
    EXPECT_TRUE(named) << "a fault line names the file and what changed";
    EXPECT_FALSE(std::filesystem::is_symlink(link));
  }
}

// Image files with holes (truncate, a copy tool, a backup restore) on a full disk: every block is
// taken when the images are opened, so that the disk's state is a clear refusal there instead of a
// crash at the first store into a hole.
TEST_F(FaultsTest, SparseImagesOnAFullDiskAreRefusedWhenOpened) {
  const auto disk = dir / "small-disk";
  std::filesystem::create_directories(disk);
  if (std::system(("mount -t tmpfs -o size=1m kpx-test " + disk.string() + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "a small file system to fill needs mounting, which needs root";
  }
  struct Unmount {
    std::string command;
    ~Unmount() { [[maybe_unused]] const int ignored = std::system(command.c_str()); }
  } unmount{"umount " + disk.string()};
  const std::pair<const char*, std::uintmax_t> files[] = {
      {KPX_FILE_F, 262'304}, {KPX_FILE_J, 3'936'096}, {KPX_FILE_U, 8'544}};
  for (const auto& [name, size] : files) {
    std::ofstream(disk / name).close();
    std::filesystem::resize_file(disk / name, size);
  }
  for (const char* command : {" --erase", " --headless --pty"}) {
    SCOPED_TRACE(command);
    const auto run =
        test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --data-dir " + disk.string() + command, dir.path);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find((disk / KPX_FILE_J).string() + "': No space left on device"), std::string::npos) << run.err;
  }
}

// Started with standard output closed (as some service managers and scripts do), the programs
// must not let a port take descriptor 1: the log and the results would go out on the line.
TEST_F(FaultsTest, ClosedStandardOutputNeverReachesTheLine) {
  const auto link = dir / "line";
  ChildProcess emulator({"/bin/sh", "-c", "exec \"$0\" --headless --data-dir \"$1\" --link \"$2\" >&-",
                         KPX_EMULATOR_PATH, Data().string(), link.string()});
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::is_symlink(link); }));
  {
    ControllerLine line(link.string());
    EXPECT_EQ(line.Exchange(kPing, kPingReply.size()), kPingReply);
    EXPECT_EQ(line.Exchange({}, 1, std::chrono::milliseconds(300)), Bytes{}) << "nothing but the reply";
  }

  test::PtyPair device;
  ChildProcess client({"/bin/sh", "-c", "exec \"$0\" --port \"$1\" ping >&-", KPXCTL_PATH, device.path});
  // Until the client has opened its end, the master reads nothing but a hang-up.
  Bytes request;
  ASSERT_TRUE(test::Eventually([&] {
    const Bytes got = device.Read(kPing.size() - request.size(), std::chrono::milliseconds(50));
    request.insert(request.end(), got.begin(), got.end());
    return request.size() == kPing.size();
  }));
  EXPECT_EQ(request, kPing);
  device.Write(kPingReply);
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(device.Read(1, std::chrono::milliseconds(300)), Bytes{}) << "the result is not written to the line";
}

// A program that wrote the start of a long frame and closed the line must not cost the next one
// its first requests, however soon that one comes: the unfinished frame is dropped at the change.
TEST_F(FaultsTest, FrameLeftUnfinishedByAPeerThatLeftIsDropped) {
  auto emulator = StartEmulator();
  const std::string device = test::AnnouncedPty(*emulator);
  {
    ControllerLine leaving(device);
    Bytes start{0x55, 0xAA, 0x00, 0x08, 0xFF};
    start.resize(15, 0x11);
    EXPECT_EQ(leaving.Exchange(start, 1, std::chrono::milliseconds(50)), Bytes{});
  }
  ControllerLine next(device);
  EXPECT_EQ(next.Exchange(kPing, kPingReply.size(), std::chrono::seconds(1)), kPingReply);
  EXPECT_TRUE(
      emulator->WaitForLine(" FAULT Незавершённый кадр отброшен (программа на другом конце линии сменилась), байт: 15 "
                            "{0x55,0xAA,0x00,0x08,0xFF,0x11,0x11,0x11, ...}"));
}

}  // namespace
}  // namespace kpx
