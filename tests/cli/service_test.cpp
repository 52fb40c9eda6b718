#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/headless_fixture.h"
#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/pty_pair.h"
#include "support/recording_device.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

// The headless emulator under a service manager: what the manager hears on its notify socket and
// what the journal reads from the emulator's standard output.
namespace kpx {
namespace {

using test::ChildProcess;
using test::MakeFrame;
using test::TempDir;

// The manager's end of the notify protocol: a datagram socket that takes one message a datagram.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
    setting = "NOTIFY_SOCKET=" + path.string();
  }
  ~NotifySocket() { ::close(fd); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next message, or nothing within the limit.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char message[4096];
    const ssize_t got = ::recv(fd, message, sizeof message, 0);
    if (got < 0) return std::nullopt;
    return std::string(message, static_cast<std::size_t>(got));
  }

  std::string setting;  // for the environment of the program that tells it

 private:
  int fd;
};

class ServiceTest : public test::HeadlessFixture {
 protected:
  NotifySocket manager{dir / "notify"};
};

TEST_F(ServiceTest, ManagerHearsReadyOnlyOnceTheLineIsServedAndStoppingAtTheEnd) {
  ChildProcess emulator(Arguments({}), ChildProcess::Errors::Inherited, {manager.setting});
  const auto ready = manager.Receive();
  ASSERT_TRUE(ready.has_value());
  // The "PTY" line went out before the manager was told: it is in the pipe already.
  const std::string device = test::AnnouncedPty(emulator, std::chrono::milliseconds(100));
  ASSERT_FALSE(device.empty()) << "ready before the line was announced";
  EXPECT_EQ(*ready, "READY=1\nSTATUS=Линия обслуживается: " + device);
  {
    test::ControllerLine line(device);
    EXPECT_EQ(line.Exchange(MakeFrame(KPX_CMD_PING, {0x12, 0x34}), 10), MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
  }

  emulator.Signal(SIGTERM);
  // Without a watchdog asked for, nothing comes between the two.
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  EXPECT_EQ(emulator.Wait(), 0);
}

TEST_F(ServiceTest, StatusFollowsTheAdapterAsItComesAndGoes) {
  const std::string adapterPath = (dir / "adapter").string();
  ChildProcess emulator(Arguments({"--port", adapterPath}), ChildProcess::Errors::Inherited, {manager.setting});
  // A service started before its adapter is ready all the same: the adapter is waited for.
  EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Ожидание порта " + adapterPath);

  test::PtyPair adapter;
  std::filesystem::create_symlink(adapter.path, adapterPath);
  EXPECT_EQ(manager.Receive(), "STATUS=Линия обслуживается: " + adapterPath);
  adapter.CloseMaster();
  EXPECT_EQ(manager.Receive(), "STATUS=Линия " + adapterPath + " потеряна, ожидание её возвращения");

  emulator.Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  EXPECT_EQ(emulator.Wait(), 0);
}

TEST_F(ServiceTest, WatchdogIsPingedWhileTheLineIsServed) {
  // A ping due every 50 ms, sooner than the serving loop goes round.
  ChildProcess emulator(Arguments({}), ChildProcess::Errors::Inherited, {manager.setting, "WATCHDOG_USEC=100000"});
  const auto ready = manager.Receive();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->rfind("READY=1\n", 0), 0u) << *ready;
  for (int ping = 0; ping < 5; ++ping) EXPECT_EQ(manager.Receive(), "WATCHDOG=1") << ping;

  emulator.Signal(SIGTERM);
  std::optional<std::string> message;
  while ((message = manager.Receive()) == "WATCHDOG=1") {
  }
  EXPECT_EQ(message, "STOPPING=1");
  EXPECT_EQ(emulator.Wait(), 0);
}

// What a file's device and inode are as the service manager writes them into JOURNAL_STREAM.
std::string StreamIdentity(const std::filesystem::path& file) {
  std::ofstream{file};
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) std::abort();
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST_F(ServiceTest, LogLinesCarryTheirPriorityOnlyOnTheJournalsStream) {
  // RunCommand writes standard output into this file, which keeps its inode.
  const std::string output = StreamIdentity(dir / "stdout.txt");
  const std::string otherFile = StreamIdentity(dir / "other.txt");
  struct Case {
    const char* name;
    std::string journalStream;  // empty: none
    bool prefixed;
  };
  const Case cases[] = {
      {"standard output is the journal's stream", output, true},
      {"the journal's stream is another file", otherFile, false},
      {"no journal", "", false},
      {"a stream named wrongly", output + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string journal = c.journalStream.empty() ? "" : " JOURNAL_STREAM=" + c.journalStream;
    // --rtc puts an OK line before the FAULT of the missing port.
    const test::RunResult run =
        test::RunCommand("env -u JOURNAL_STREAM" + journal + " " + KPX_EMULATOR_PATH + " --headless --data-dir " +
                             (dir / "data").string() + " --rtc @0 --port /dev/kpx-no-such-port --no-reconnect",
                         dir.path);
    EXPECT_EQ(run.status, 2) << run.err;
    std::istringstream lines(run.out);
    std::string clock;
    std::string fault;
    std::getline(lines, clock);
    std::getline(lines, fault);
    EXPECT_NE(clock.find(" OK Часы устройства"), std::string::npos) << clock;
    EXPECT_NE(fault.find(" FAULT Невозможно открыть последовательный порт"), std::string::npos) << fault;
    EXPECT_EQ(clock.rfind(c.prefixed ? "<6>2" : "2", 0), 0u) << clock;
    EXPECT_EQ(fault.rfind(c.prefixed ? "<3>2" : "2", 0), 0u) << fault;
  }
}

}  // namespace
}  // namespace kpx
