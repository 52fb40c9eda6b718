#include <gtest/gtest.h>

#include <thread>

#include "memory/memory_store.h"
#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/pty_pair.h"
#include "support/recording_engine.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::ChildProcess;
using test::ControllerLine;
using test::MakeFrame;
using test::TempDir;

class HeadlessTest : public ::testing::Test {
 protected:
  std::vector<std::string> Arguments(std::vector<std::string> extra) const {
    std::vector<std::string> arguments{KPX_EMULATOR_PATH, "--headless", "--data-dir", (dir / "data").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  TempDir dir;
};

TEST_F(HeadlessTest, ServesOnItsPseudoTerminalUntilTerminated) {
  ChildProcess emulator(Arguments({"--link", (dir / "kpx-port").string()}));
  const auto first = emulator.ReadLine();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->rfind("PTY /dev/pts/", 0), 0u) << *first;
  const std::string device = first->substr(4);
  EXPECT_EQ(std::filesystem::read_symlink(dir / "kpx-port"), device);

  {
    ControllerLine line((dir / "kpx-port").string());
    ASSERT_TRUE(line.IsOpen());
    EXPECT_EQ(line.Exchange(MakeFrame(KPX_CMD_PING, {0x12, 0x34}), 10), MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
    EXPECT_EQ(line.Exchange(MakeFrame(KPX_CMD_FSTART), 6), MakeFrame(KPX_REPLY_OK));
    EXPECT_EQ(line.Exchange(MakeFrame(KPX_CMD_RDBLOCK), 70), MakeFrame(KPX_REPLY_DATA, Bytes(64, 0xFF)));
  }
  EXPECT_TRUE(emulator.WaitForLine(" COMMAND KPX_CMD_PING"));
  EXPECT_TRUE(emulator.WaitForLine(" OK OK+DATA L=64 D={0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF, ...}"));

  // A controller may close the line and come back.
  {
    ControllerLine again(device);
    EXPECT_EQ(again.Exchange(MakeFrame(KPX_CMD_GETVERSION), 10), MakeFrame(KPX_REPLY_DATA, {0xFF, 0xFF, 0xFF, 0x06}));
  }

  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "kpx-port"));
  MemoryStore store;
  ASSERT_TRUE(store.Open(dir / "data"));
  EXPECT_EQ(store.AreaF().header->readPos, 64u) << "the images hold what the controller did";
}

TEST_F(HeadlessTest, PortThatCannotBeOpenedEndsItWithoutReconnect) {
  ChildProcess emulator(Arguments({"--port", "/dev/kpx-no-such-port", "--no-reconnect"}));
  const auto line = emulator.ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(" FAULT Невозможно открыть последовательный порт '/dev/kpx-no-such-port'.\\nВероятно"),
            std::string::npos)
      << *line;
  EXPECT_EQ(emulator.Wait(), 2);
}

TEST_F(HeadlessTest, RetriesAMissingPortQuietlyUntilItComes) {
  const auto late = dir / "late-port";
  ChildProcess emulator(Arguments({"--port", late.string()}));
  EXPECT_TRUE(emulator.WaitForLine(" FAULT Невозможно открыть последовательный порт"));
  EXPECT_FALSE(emulator.ReadLine(std::chrono::milliseconds(2'500)).has_value()) << "retries log nothing new";

  test::PtyPair adapter;
  std::filesystem::create_symlink(adapter.path, late);
  const Bytes ping = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
  const Bytes reply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
  ASSERT_TRUE(test::Eventually(
      [&] {
        adapter.Write(ping);
        return adapter.Read(reply.size(), std::chrono::milliseconds(200)) == reply;
      },
      std::chrono::seconds(5)));

  emulator.Signal(SIGINT);
  EXPECT_EQ(emulator.Wait(), 0);
}

}  // namespace
}  // namespace kpx
