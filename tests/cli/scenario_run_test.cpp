#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "memory/geometry.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::ChildProcess;
using test::PatternBytes;
using test::ReadFileBytes;
using test::RunResult;
using test::TempDir;
using test::WriteFileBytes;

// A scenario run end to end, with kpxctl as the controller.
class ScenarioRunTest : public ::testing::Test {
 protected:
  void WriteScenario(const std::string& text) { std::ofstream(dir / "test.toml") << text; }

  // The emulator on a new pseudo-terminal with the scenario, headless unless `window`; the
  // terminal's device.
  std::string Start(std::vector<std::string> extra = {}, bool window = false) {
    std::vector<std::string> arguments{KPX_EMULATOR_PATH, window ? "--pty" : "--headless",
                                       "--data-dir",      (dir / "data").string(),
                                       "--scenario",      (dir / "test.toml").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    emulator = std::make_unique<ChildProcess>(arguments);
    return test::AnnouncedPty(*emulator);
  }

  RunResult Kpxctl(const std::string& device, const std::string& arguments) {
    return test::RunCommand(std::string(KPXCTL_PATH) + " --port " + device + " --quiet " + arguments, dir.path);
  }

  // The verdict's lines, once the run has ended, and the step lines of the log before them.
  std::vector<std::string> Verdict() {
    std::vector<std::string> lines;
    while (const auto line = emulator->ReadLine()) {
      if (line->find("Сценарий: ") != std::string::npos) steps.push_back(*line);
      if (line->rfind("verdict: ", 0) != 0) continue;
      lines.push_back(*line);
      if (line->find(" undecided") != std::string::npos && line->find(" met, ") != std::string::npos) break;
    }
    return lines;
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> emulator;
  std::vector<std::string> steps;
};

// The test of the issue's first line: the reply to the 100th block read is lost, kpxctl asks
// again and reads the firmware exactly, and every expectation is met.
TEST_F(ScenarioRunTest, TheHundredthReadsLostReplyIsReadAgainAndTheVerdictIsMet) {
  const auto firmware = PatternBytes(KPX_AREA_F_SIZE, 11);
  WriteFileBytes(dir / "firmware.bin", firmware);
  WriteScenario(R"(
time_limit = 120
[device]
firmware = "firmware.bin"
[[step]]
name = "lost reply"
when = { request = "KPX_CMD_RDBLOCK", nth = 100 }
do = { fault = "lose-reply" }
[expect]
firmware_read_whole = true
requests_at_least = { KPX_CMD_RDREPEAT = 1 }
requests_at_most = { KPX_CMD_RDREPEAT = 1 }
no_checksum_faults = true
)");
  const std::string device = Start({"--report", (dir / "report.xml").string()});
  ASSERT_FALSE(device.empty());
  const RunResult read = Kpxctl(device, "--timeout 200 read-firmware -o " + (dir / "read.bin").string());
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_TRUE(ReadFileBytes(dir / "read.bin") == firmware);
  const std::vector<std::string> verdict = Verdict();
  EXPECT_EQ(verdict, (std::vector<std::string>{
                         "verdict: met: firmware_read_whole (seen: read from the start to byte 262208 of 262208)",
                         "verdict: met: requests_at_least.KPX_CMD_RDREPEAT = 1 (seen: 1 KPX_CMD_RDREPEAT)",
                         "verdict: met: requests_at_most.KPX_CMD_RDREPEAT = 1 (seen: 1 KPX_CMD_RDREPEAT)",
                         "verdict: met: no_checksum_faults (seen: 0 checksum faults)",
                         "verdict: 4 met, 0 broken, 0 undecided"}));
  ASSERT_EQ(steps.size(), 1U);
  EXPECT_NE(steps[0].find("Сценарий: lost reply (KPX_CMD_RDBLOCK №100): помеха lose-reply на этот запрос"),
            std::string::npos)
      << steps[0];
  EXPECT_EQ(emulator->Wait(), 0);
  EXPECT_NE(test::ReadText(dir / "report.xml").find("tests=\"4\" failures=\"0\" errors=\"0\""), std::string::npos);
}

// An expectation that the controller breaks: status 1, and the verdict names it and what was seen.
TEST_F(ScenarioRunTest, ABrokenExpectationIsNamedWithWhatWasSeen) {
  WriteScenario(R"(
[expect]
requests = { KPX_CMD_PING = 1 }
requests_at_least = { KPX_CMD_GETVERSION = 1 }
)");
  const std::string device = Start();
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(Kpxctl(device, "ping").status, 0);
  EXPECT_EQ(Kpxctl(device, "ping").status, 0);
  EXPECT_EQ(Kpxctl(device, "version").status, 0);
  EXPECT_EQ(Verdict(), (std::vector<std::string>{
                           "verdict: broken: requests.KPX_CMD_PING = 1 (seen: 2 KPX_CMD_PING)",
                           "verdict: met: requests_at_least.KPX_CMD_GETVERSION = 1 (seen: 1 KPX_CMD_GETVERSION)",
                           "verdict: 1 met, 1 broken, 0 undecided"}));
  EXPECT_EQ(emulator->Wait(), 1);
}

// A run whose goal is never reached ends at its time limit, with a status of its own.
TEST_F(ScenarioRunTest, TheTimeLimitEndsARunWithItsOwnStatus) {
  WriteScenario("time_limit = 0.5\n[expect]\njournals = 1\n");
  ASSERT_FALSE(Start().empty());
  EXPECT_EQ(Verdict(), (std::vector<std::string>{"verdict: undecided: journals = 1 (seen: 0 journals finished)",
                                                 "verdict: 0 met, 0 broken, 1 undecided, at the time limit"}));
  EXPECT_EQ(emulator->Wait(), 4);
}

// The window takes the scenario too: its steps act on the line, and the step and verdict lines are
// in its log, the file of --log being what the window's log shows.
TEST_F(ScenarioRunTest, TheWindowTakesTheStepsAndLogsThemWithTheVerdict) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  WriteScenario(R"(
[[step]]
when = { request = "KPX_CMD_PING", nth = 2 }
do = { fault = "lose-reply" }
[expect]
requests_at_least = { KPX_CMD_PING = 3 }
)");
  const std::string device = Start({"--log", (dir / "window.log").string()}, true);
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(Kpxctl(device, "ping").status, 0);
  EXPECT_EQ(Kpxctl(device, "--retries 0 ping").status, 1) << "the second ping's reply is lost";
  EXPECT_EQ(Kpxctl(device, "ping").status, 0);
  EXPECT_EQ(Verdict(),
            (std::vector<std::string>{"verdict: met: requests_at_least.KPX_CMD_PING = 3 (seen: 3 KPX_CMD_PING)",
                                      "verdict: 1 met, 0 broken, 0 undecided"}));
  emulator->Signal(SIGTERM);
  EXPECT_EQ(emulator->Wait(std::chrono::seconds(30)), 0);
  const std::string log = test::ReadText(dir / "window.log");
  EXPECT_NE(log.find("Сценарий: step 1 (KPX_CMD_PING №2): помеха lose-reply на этот запрос"), std::string::npos) << log;
  EXPECT_NE(log.find("Сценарий: verdict: 1 met, 0 broken, 0 undecided"), std::string::npos) << log;
}

// One emulator serves a suite of test cases: each puts its scenario through the API and reads the
// verdict after its kpxctl run; the steps count the requests from the scenario's load on.
TEST_F(ScenarioRunTest, ScenariosLoadedOverTheApiJudgeTheRunsBetweenThem) {
  emulator = std::make_unique<ChildProcess>(std::vector<std::string>{KPX_EMULATOR_PATH, "--headless", "--data-dir",
                                                                     (dir / "data").string(), "--control", "0"});
  const std::string device = test::AnnouncedPty(*emulator);
  ASSERT_FALSE(device.empty());
  std::optional<std::string> announced;
  while ((announced = emulator->ReadLine()) && announced->find("Управление: http://127.0.0.1:") == std::string::npos) {
  }
  ASSERT_TRUE(announced.has_value()) << "no line that says where the API listens";
  const std::string address = announced->substr(announced->find("http://127.0.0.1:") + 17);
  test::HttpClient client("127.0.0.1", std::stoi(address));
  const auto put = [&](const std::string& toml) {
    return client.Put("/api/scenario", nlohmann::json{{"scenario", toml}}.dump(), "application/json")->status;
  };
  const auto verdict = [&] { return nlohmann::json::parse(client.Get("/api/verdict")->body)["expectations"][0]; };

  EXPECT_EQ(Kpxctl(device, "ping").status, 0);
  ASSERT_EQ(put("[[step]]\nwhen = { request = 'KPX_CMD_PING', nth = 1 }\ndo = { fault = 'lose-reply' }\n"
                "[expect]\nrequests_at_least = { KPX_CMD_PING = 2 }\n"),
            200);
  EXPECT_EQ(Kpxctl(device, "--retries 0 ping").status, 1) << "the first ping since the load is lost";
  EXPECT_EQ(Kpxctl(device, "ping").status, 0);
  EXPECT_EQ(
      verdict(),
      (nlohmann::json{{"name", "requests_at_least.KPX_CMD_PING = 2"}, {"seen", "2 KPX_CMD_PING"}, {"state", "met"}}));

  ASSERT_EQ(put("[expect]\nrequests = { KPX_CMD_PING = 0 }\n"), 200);
  EXPECT_EQ(Kpxctl(device, "ping").status, 0) << "the last scenario's faults are gone with it";
  EXPECT_EQ(verdict(),
            (nlohmann::json{{"name", "requests.KPX_CMD_PING = 0"}, {"seen", "1 KPX_CMD_PING"}, {"state", "broken"}}));

  EXPECT_EQ(put("[expect]\nnothing = 1\n"), 400);
  ASSERT_EQ(client.Delete("/api/scenario", {{"X-KPX-Control", "1"}})->status, 200);
  EXPECT_EQ(client.Get("/api/verdict")->status, 404);
}

// A wrong scenario is a wrong command line: nothing starts, and the line and key are named.
TEST_F(ScenarioRunTest, AWrongScenarioIsRefusedBeforeAnythingStarts) {
  WriteScenario("[[step]]\nwhen = { request = 'KPX_CMD_PING', nth = 0 }\ndo = { end = true }\n");
  const RunResult run = test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --headless --data-dir " +
                                             (dir / "data").string() + " --scenario " + (dir / "test.toml").string(),
                                         dir.path);
  EXPECT_EQ(run.status, 64);
  EXPECT_NE(run.err.find("option --scenario: " + (dir / "test.toml").string() +
                         ":2: step[1].when.nth: must be a whole number from 1"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "nothing was started";
}

}  // namespace
}  // namespace kpx
