/*
 * Runs the emulator binary as a child process, in headless or window mode, and checks from outside
 * what it serves on its pseudo-terminal, what it prints, what its control HTTP API reports and
 * changes, and how it starts and stops. Each emulator gets its command line from the fixture's
 * Arguments, so its images stay in the test's own temporary folder. Tests wait for an announcement
 * line, such as the PTY or the API address, before they talk to the program. They end it with a
 * signal and then check the status that Wait returns.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/headless_fixture.h"
#include "memory/memory_store.h"
#include "serial/socket.h"
#include "support/child_process.h"
#include "support/controller_line.h"
#include "support/http_client.h"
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
using test::TempDir;

using HeadlessTest = test::HeadlessFixture;

TEST_F(HeadlessTest, ServesOnItsPseudoTerminalUntilTerminated) {
  // --link asks for a symlink at this path to the served pseudo-terminal, and the checks below
  // compare it with the announced device.
  ChildProcess emulator(Arguments({"--link", (dir / "kpx-port").string()}));
  // Blocks until the emulator prints the device it serves, so nothing is sent before the line
  // exists.
  const std::string device = test::AnnouncedPty(emulator);
  ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
  EXPECT_EQ(std::filesystem::read_symlink(dir / "kpx-port"), device);

  {
    ControllerLine line((dir / "kpx-port").string());
    ASSERT_TRUE(line.IsOpen());
    // The count given to Exchange equals the length of the expected reply: 6 for an empty frame,
    // 10 for four payload bytes and 70 for sixty-four. In the ping reply, 0xED and 0xCB are the
    // bitwise complements of 0x12 and 0x34.
    EXPECT_EQ(line.Exchange(MakeFrame(KPX_CMD_PING, {0x12, 0x34}), 10), MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
    EXPECT_EQ(line.Exchange(MakeFrame(KPX_CMD_FSTART), 6), MakeFrame(KPX_REPLY_OK));
    EXPECT_EQ(line.Exchange(MakeFrame(KPX_CMD_RDBLOCK), 70), MakeFrame(KPX_REPLY_DATA, Bytes(64, 0xFF)));
  }
  // Each request and each reply is logged as an output line, and a data reply shows only its first
  // eight bytes followed by "...".
  EXPECT_TRUE(emulator.WaitForLine(" COMMAND KPX_CMD_PING"));
  EXPECT_TRUE(emulator.WaitForLine(" OK OK+DATA L=64 D={0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF, ...}"));

  // A controller may close the line and come back.
  {
    ControllerLine again(device);
    EXPECT_EQ(again.Exchange(MakeFrame(KPX_CMD_GETVERSION), 10), MakeFrame(KPX_REPLY_DATA, {0xFF, 0xFF, 0xFF, 0x06}));
  }

  // SIGTERM must end the program with status 0 and remove the link it made.
  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "kpx-port"));
  // Opening the images again after the exit shows that reading one 64-byte block was written
  // through to them, because readPos went from 0 to 64.
  MemoryStore store;
  ASSERT_TRUE(store.Open(dir / "data"));
  EXPECT_EQ(store.AreaF().header->readPos, 64u) << "the images hold what the controller did";
}

TEST_F(HeadlessTest, ControlApiSteersTheServedLine) {
  // The token file ends in a newline, yet the Bearer header below carries the token without it.
  std::ofstream(dir / "token") << "s3cret\n";
  ChildProcess emulator(Arguments({"--control", "0", "--control-token", (dir / "token").string()}));
  const std::string device = test::AnnouncedPty(emulator);
  std::optional<std::string> announced;
  // Skips output lines until one announces the control URL. ReadLine returns an empty optional
  // when the output ends, which stops the loop and fails the assertion below.
  while ((announced = emulator.ReadLine()) && announced->find("Управление: http://127.0.0.1:") == std::string::npos) {
  }
  ASSERT_TRUE(announced.has_value()) << "no line that says where the API listens";
  const std::string address = announced->substr(announced->find("http://127.0.0.1:"));
  // stoi reads the digits after the URL prefix and stops at the first non-digit, which gives the
  // port the emulator chose for --control 0.
  test::HttpClient client("127.0.0.1", std::stoi(address.substr(std::string("http://127.0.0.1:").size())));
  const test::HttpHeaders token{{"Authorization", "Bearer s3cret"}};

  const auto status = client.Get("/api/status", token);
  ASSERT_TRUE(status) << client.Error();
  const auto json = nlohmann::json::parse(status->body);
  // The served line is already reported as open, under the announced name, before any controller
  // connects.
  EXPECT_EQ(json["line"], (nlohmann::json{{"kind", "pty"}, {"name", device}, {"open", true}}));
  EXPECT_EQ(json["images"]["f"]["readPos"], 0);

  ControllerLine line(device);
  ASSERT_TRUE(line.IsOpen());
  // The fault makes requests get an error reply. The Put must answer 200 before the exchange
  // below.
  ASSERT_EQ(client.Put("/api/faults", R"({"faults": ["error-reply,codes=128"]})", "application/json", token)->status,
            200);
  // Waiting for the logged control change puts the fault before the ping, so the ping meets it.
  EXPECT_TRUE(emulator.WaitForLine(" OK Управление (127.0.0.1:"));
  // Six is the length of the bare error frame that replaces the ten-byte ping reply.
  EXPECT_EQ(line.Exchange(MakeFrame(KPX_CMD_PING, {0x12, 0x34}), 6), MakeFrame(KPX_REPLY_ERROR));

  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
}

// A test suite switches faults between two of its requests: once the API has answered, the very
// next request meets the fault, even in the middle of a long read.
TEST_F(HeadlessTest, FaultsSetInTheMiddleOfAReadActFromTheNextRequest) {
  ChildProcess emulator(Arguments({"--control", "0"}));
  const std::string device = test::AnnouncedPty(emulator);
  std::optional<std::string> announced;
  while ((announced = emulator.ReadLine()) && announced->find("Управление: http://127.0.0.1:") == std::string::npos) {
  }
  ASSERT_TRUE(announced.has_value()) << "no line that says where the API listens";
  // Here the port is taken from after the last colon of the announced line.
  test::HttpClient client("127.0.0.1", std::stoi(announced->substr(announced->rfind(':') + 1)));

  // With --retries 0 the client gives up on the first error reply, so a single faulted request
  // makes the whole read fail.
  ChildProcess kpxctl(
      {KPXCTL_PATH, "--port", device, "--retries", "0", "read-firmware", "-o", (dir / "f.bin").string()});
  // Counts the logged block reads and goes on only after 200, so the fault is set while the read
  // is still running.
  for (int reads = 0; reads < 200;) {
    const auto line = emulator.ReadLine();
    ASSERT_TRUE(line) << "the read stopped before the faults were set";
    if (line->find("COMMAND KPX_CMD_RDBLOCK") != std::string::npos) ++reads;
  }
  // No token is sent, because this emulator was started without --control-token.
  ASSERT_EQ(client.Put("/api/faults", R"({"faults": ["error-reply"], "seed": 3})", "application/json")->status, 200);
  EXPECT_NE(kpxctl.Wait(), 0) << "the read went on as if nothing had changed";

  const auto counters = nlohmann::json::parse(client.Get("/api/counters")->body);
  // Exactly one fault fired and one error reply went out, because the client stopped at the first
  // one.
  EXPECT_EQ(counters["faults"]["error-reply"], 1) << counters.dump();
  EXPECT_EQ(counters["replies"]["KPX_REPLY_ERROR"], 1) << counters.dump();
  const std::uint64_t reads = counters["requests"]["KPX_CMD_RDBLOCK"];
  // Every block read but the last got data. The last one, the first request after the Put, got the
  // error reply.
  EXPECT_EQ(counters["replies"]["KPX_REPLY_DATA"], reads - 1) << counters.dump();
  EXPECT_LT(reads, 4097u) << "the fault came only after the read";

  // Nothing was served as before once the change was made.
  bool changed = false;
  std::uint64_t servedBefore = 0;
  std::uint64_t after = 0;
  // Pages through the kept log, each time asking for lines after the last number seen, until a
  // page comes back empty.
  for (;;) {
    const auto page = nlohmann::json::parse(client.Get("/api/log?after=" + std::to_string(after))->body);
    if (page["lines"].empty()) break;
    for (const auto& kept : page["lines"]) {
      const std::string text = kept["text"];
      // The control-change line marks the moment of the Put, and once seen the flag stays set for
      // every later page.
      changed = changed || text.starts_with("Управление (127.0.0.1:");
      if (text.starts_with("OK+DATA")) {
        // A data reply logged after the change would mean a request was served under the old
        // faults.
        EXPECT_FALSE(changed) << "line " << kept["n"] << " served after the change";
        ++servedBefore;
      }
    }
    // The page's last line number becomes the cursor for the next request.
    after = page["last"];
  }
  EXPECT_TRUE(changed);
  // The data replies logged before the change match the counters, so no served block went
  // unlogged.
  EXPECT_EQ(servedBefore, reads - 1);
}

TEST_F(HeadlessTest, ControlTokenThatCannotBeReadEndsItAtOnce) {
  // The token file named here is never created.
  const auto result =
      test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --headless --data-dir " + (dir / "data").string() +
                           " --control 0 --control-token " + (dir / "no-token").string(),
                       dir.path);
  // Status 64, together with the option named in the message, shows the unreadable token is
  // refused before anything is served.
  EXPECT_EQ(result.status, 64);
  EXPECT_NE(result.err.find("option --control-token: cannot read"), std::string::npos) << result.err;
}

// The control address is bound before the line is served: one taken ends either program at start,
// with the reason, before a line is announced or a window shows.
TEST_F(HeadlessTest, ControlAddressTakenEndsEitherProgramAtStart) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Binding port 0 lets the system choose a free port, and the open socket keeps that address
  // taken for both runs below.
  serial::SocketHandle taken = serial::kNoSocket;
  ASSERT_TRUE(serial::ListenOn("127.0.0.1", "0", taken).Ok());
  const std::string local = serial::LocalAddress(taken);
  for (const char* mode : {"--headless", "--pty"}) {
    SCOPED_TRACE(mode);
    const auto result = test::RunCommand(
        std::string(KPX_EMULATOR_PATH) + " --data-dir " + (dir / "data").string() + " " + mode + " --control " + local,
        dir.path);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("cannot listen for control requests on " + local), std::string::npos) << result.err;
    // No "PTY " announcement may appear, because the failed bind must come before the line is
    // served.
    EXPECT_EQ(result.out.find("PTY "), std::string::npos) << result.out;
  }
  serial::CloseSocket(taken);
}

TEST_F(HeadlessTest, PortThatCannotBeOpenedEndsItWithoutReconnect) {
  // With --no-reconnect, a port that cannot be opened ends the program instead of being retried.
  ChildProcess emulator(Arguments({"--port", "/dev/kpx-no-such-port", "--no-reconnect"}));
  const auto line = emulator.ReadLine();
  ASSERT_TRUE(line.has_value());
  // The message spans lines, and the log writes each newline as a backslash followed by n, so the
  // whole message sits on one output line.
  EXPECT_NE(line->find(" FAULT Невозможно открыть последовательный порт '/dev/kpx-no-such-port'.\\nВероятно"),
            std::string::npos)
      << *line;
  EXPECT_EQ(emulator.Wait(), 2);
}

TEST_F(HeadlessTest, RetriesAMissingPortQuietlyUntilItComes) {
  const auto late = dir / "late-port";
  // The path does not exist yet, and without --no-reconnect the emulator keeps trying it.
  ChildProcess emulator(Arguments({"--port", late.string()}));
  EXPECT_TRUE(emulator.WaitForLine(" FAULT Невозможно открыть последовательный порт"));
  // After the first fault line the output must stay silent for 2.5 s while the retries go on.
  EXPECT_FALSE(emulator.ReadLine(std::chrono::milliseconds(2'500)).has_value()) << "retries log nothing new";

  test::PtyPair adapter;
  // Links a fresh pseudo-terminal pair at the missing path, so a later retry can open it.
  std::filesystem::create_symlink(adapter.path, late);
  const Bytes ping = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
  const Bytes reply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
  // Sends a ping each round and waits 200 ms for the reply, for up to 5 s in all, since the moment
  // of the next retry is unknown.
  ASSERT_TRUE(test::Eventually(
      [&] {
        adapter.Write(ping);
        return adapter.Read(reply.size(), std::chrono::milliseconds(200)) == reply;
      },
      std::chrono::seconds(5)));

  // SIGINT ends the headless program with status 0, just as SIGTERM does.
  emulator.Signal(SIGINT);
  EXPECT_EQ(emulator.Wait(), 0);
}

// A script that waits for the link and then talks at once must be answered: the link and the
// "PTY" line come only once the line is served.
TEST_F(HeadlessTest, LinkAppearsOnlyOnceTheLineIsServed) {
  const auto link = dir / "line";
  // Repeats the start several times, so a link that appears before the line is served has several
  // chances to show.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    ChildProcess emulator(Arguments({"--link", link.string()}));
    // Talks as soon as the link exists, without waiting for the PTY announcement.
    ASSERT_TRUE(test::Eventually([&] { return std::filesystem::is_symlink(link); }));
    ControllerLine line(link.string());
    EXPECT_EQ(line.Exchange(MakeFrame(KPX_CMD_PING, {0x12, 0x34}), 10, std::chrono::seconds(1)),
              MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0}));
    emulator.Signal(SIGTERM);
    EXPECT_EQ(emulator.Wait(), 0);
  }
}

// --link never replaces what it finds at its path, but for a link left by an emulator that ended
// without removing it; a second emulator cannot take the controller away from the first.
TEST_F(HeadlessTest, LinkRefusesWhatIsAlreadyAtItsPath) {
  const auto link = dir / "line";
  const auto userFile = dir / "notes.txt";
  test::WriteFileBytes(userFile, Bytes{'k', 'e', 'e', 'p'});
  {
    ChildProcess first(Arguments({"--link", link.string()}));
    const std::filesystem::path firstDevice = test::AnnouncedPty(first);
    ASSERT_FALSE(firstDevice.empty());
    struct Case {
      const char* name;
      // Places something at the path the second emulator will be told to link. Captureless generic
      // lambdas convert to this function pointer.
      void (*place)(const std::filesystem::path& link, const std::filesystem::path& userFile);
    };
    const Case occupied[] = {
        {"a live link of another emulator", [](const auto&, const auto&) {}},
        {"a user's file", [](const auto& at, const auto& file) { std::filesystem::copy_file(file, at); }},
        {"a link to a user's file",
         [](const auto& at, const auto& file) { std::filesystem::create_symlink(file, at); }},
    };
    for (const Case& c : occupied) {
      SCOPED_TRACE(c.name);
      // Only the first case uses the live link's path. The others use a separate path, so the live
      // link itself is never disturbed.
      const auto path = std::string(c.name) == occupied[0].name ? link : dir / "other";
      c.place(path, userFile);
      // symlink_status gives the type of the entry itself, not of its target, so the entry can be
      // compared after the refusal.
      const auto before = std::filesystem::symlink_status(path).type();
      const auto second = test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --headless --data-dir " +
                                               (dir / "other-data").string() + " --link " + path.string(),
                                           dir.path);
      EXPECT_EQ(second.status, 2);
      EXPECT_NE(second.err.find("Невозможно создать ссылку '" + path.string() + "'"), std::string::npos) << second.err;
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
      // The second emulator's data folder must not exist, which shows the link is checked before
      // any image is made.
      EXPECT_FALSE(std::filesystem::exists(dir / "other-data")) << "refused before anything was made";
      // Clears the entry this case made. For the first case nothing is at this path, and remove
      // just returns false.
      std::filesystem::remove(dir / "other");
    }
    // After all the refusals, the first emulator still holds its link and still answers through
    // it.
    EXPECT_EQ(std::filesystem::read_symlink(link), firstDevice) << "the first keeps its link";
    EXPECT_EQ(ControllerLine(link.string()).Exchange(MakeFrame(KPX_CMD_FSTART), 6), MakeFrame(KPX_REPLY_OK));
    EXPECT_EQ(test::ReadFileBytes(userFile), (Bytes{'k', 'e', 'e', 'p'}));
    first.Signal(SIGKILL);  // no road out: the link stays behind
    // Wait reports -1 for this child, which was ended by SIGKILL.
    EXPECT_EQ(first.Wait(), -1);
  }
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  // Its terminal may be gone, or taken by any program by now: a link to one that is gone for sure.
  std::filesystem::remove(link);
  std::filesystem::create_symlink("/dev/pts/999999", link);
  ChildProcess emulator(Arguments({"--link", link.string()}));
  const std::string announced = test::AnnouncedPty(emulator);
  ASSERT_FALSE(announced.empty());
  // The stale link is the one thing --link replaces, and it now points at the new emulator's
  // device.
  EXPECT_EQ(std::filesystem::read_symlink(link), announced);
  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
  // Checking the status of the link itself shows the entry is gone, not just its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "removed at the end";
}

// A closed terminal (SIGHUP) and the window's SIGINT and SIGTERM take the same road out as the
// headless program's SIGINT and SIGTERM: the port closed, the link removed, status 0.
TEST_F(HeadlessTest, StopSignalsEndEitherProgramInOrder) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    int signal;
  };
  const Case cases[] = {
      {"headless, terminal closed", {"--headless"}, SIGHUP},
      {"window, SIGTERM", {"--pty"}, SIGTERM},
      {"window, SIGINT", {"--pty"}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = dir / "line";
    // Builds the command line without Arguments, so the mode can be --pty (the window) as well as
    // --headless.
    std::vector<std::string> arguments{KPX_EMULATOR_PATH, "--data-dir", (dir / "data").string()};
    arguments.insert(arguments.end(), c.mode.begin(), c.mode.end());
    arguments.insert(arguments.end(), {"--link", link.string()});
    ChildProcess emulator(arguments);
    ASSERT_FALSE(test::AnnouncedPty(emulator).empty());
    // One exchange through the link shows the line was served before the stop.
    EXPECT_EQ(ControllerLine(link.string()).Exchange(MakeFrame(KPX_CMD_FSTART), 6), MakeFrame(KPX_REPLY_OK));
    emulator.Signal(c.signal);
    EXPECT_EQ(emulator.Wait(std::chrono::seconds(30)), 0);
    // The link must be gone whichever mode and signal ended the program.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  }
}

}  // namespace
}  // namespace kpx
