/*
 * Drives scenario runs against a device that has no line. ParseScenario turns TOML text into a
 * Scenario, and ScenarioRun is started at kOpened. The run sees each request through
 * ObserveRequests and time through Tick or a request's own time. It takes each step when that
 * step's event comes, acting through an Effects object. Judge then gives a Verdict with one line
 * per expectation and an exit status, which JUnitReport turns into XML. RecordedEffects writes
 * every effect down as text, and only faults, loads, erase and journal files reach the device.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "scenario/junit_report.h"
#include "scenario/scenario_run.h"
#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using scenario::TimePoint;
using scenario::Verdict;
using test::Bytes;
using test::MakeFrame;
using test::PatternBytes;
using test::TempDir;
using test::WriteFileBytes;
using namespace std::chrono_literals;

// Every run starts at this time, and a step's seconds count from it unless it names another step.
const TimePoint kOpened = TimePoint{} + 1000s;
const Bytes kFStart = MakeFrame(KPX_CMD_FSTART);
const Bytes kRead = MakeFrame(KPX_CMD_RDBLOCK);
const Bytes kPing = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
const Bytes kOtherPing = MakeFrame(KPX_CMD_PING, {0x11, 0x11});
const Bytes kJStart = MakeFrame(KPX_CMD_JSTART);
const Bytes kWrite = MakeFrame(KPX_CMD_WRBLOCK, Bytes(64, 0x5A));
const Bytes kFinish = MakeFrame(KPX_CMD_FINISHWR);

// The steps' effects on the line, as words; the loads and the erase go to the device itself.
class RecordedEffects final : public scenario::Effects {
 public:
  explicit RecordedEffects(Device& served) : device(served) {}
  void ChangeFaults(const FaultOptions& faults) override {
    said += "faults";
    for (const FaultRule& rule : faults.rules) said += " " + rule.text;
    said += ";";
    // Faults are both written down and applied, so they change the replies that Feed classifies.
    device.SimulateFaults(faults);
  }
  // The clock, the line drop and the end are only written down.
  void SetClock(const ClockSetting& clock) override { said += "clock " + std::to_string(clock.seconds) + ";"; }
  ImageOutcome LoadFirmware(std::span<const std::uint8_t> content, TimePoint now) override {
    said += "firmware;";
    return device.LoadFirmware(content, now);
  }
  ImageOutcome LoadJournal(std::span<const std::uint8_t> content, TimePoint now) override {
    said += "journal;";
    return device.LoadJournal(content, now);
  }
  ImageOutcome Erase(TimePoint now) override {
    said += "erase;";
    return device.EraseMemory(now);
  }
  void DropLine(std::chrono::milliseconds span) override { said += "drop " + std::to_string(span.count()) + ";"; }
  void EndRun() override { said += "end;"; }
  // The journal files that the journal_files expectation compares against.
  std::vector<std::vector<std::uint8_t>> Journals() override { return device.JournalFiles(); }

  std::string said;

 private:
  Device& device;
};

// A device with no line, its requests watched by a scenario's run; requests are fed at times
// the test hands in.
class ScenarioTest : public ::testing::Test {
 protected:
  // Parses, builds the run over effects, log and recent, starts it at kOpened, and only then sets
  // it to observe requests. The start's log lines are taken away, so StepLines sees only lines
  // from the feed. A second call replaces the run, but the device and its memory stay.
  void Run(const std::string& text) {
    std::string error;
    planned = scenario::ParseScenario(text, "test.toml", dir.path, error);
    ASSERT_TRUE(planned) << error;
    run.emplace(*planned, effects, log, &recent);
    run->Start(kOpened);
    device.ObserveRequests(&*run);
    log.Take();
  }
  // One character per request: + answered as it is, - unanswered, E an error reply, ~ anything
  // else (a reply that a fault changed).
  std::string Feed(const std::vector<Bytes>& requests, TimePoint when = kOpened) {
    std::string answered;
    for (const Bytes& request : requests) {
      // Empties what was sent before, so `sent` holds only this request's replies.
      const std::vector<Bytes> before = device.TakeSent();
      device.OnReceive(request.data(), static_cast<std::uint32_t>(request.size()), when);
      const std::vector<Bytes> sent = device.TakeSent();
      if (sent.empty()) {
        answered += '-';
      } else if (sent.front() == MakeFrame(KPX_REPLY_ERROR)) {
        answered += 'E';
      } else {
        // A valid frame counts as answered as it is, and anything else counts as changed by a
        // fault.
        answered += IsFrame(sent.front()) ? '+' : '~';
      }
    }
    return answered;
  }
  static bool IsFrame(const Bytes& bytes) {
    // CutFrame marks the bytes Valid only when they form one good frame.
    return CutFrame(bytes.data(), static_cast<std::uint32_t>(bytes.size())).kind == FrameCut::Valid;
  }
  std::vector<std::string> StepLines() {
    std::vector<std::string> lines;
    for (const auto& [level, text] : log.Take()) {
      // Keeps only the lines that begin with the scenario's prefix, one per step taken or refused.
      if (text.rfind("Сценарий: ", 0) == 0) lines.push_back(text);
    }
    return lines;
  }

  // Members are built in this order: `recent` wraps `log`, the device logs through `recent`, and
  // `effects` holds a reference to the device.
  TempDir dir;
  test::RecordingSink log;
  scenario::RecentLines recent{log};
  test::RecordingDevice device{dir.path, recent};
  RecordedEffects effects{device};
  std::optional<scenario::Scenario> planned;
  std::optional<scenario::ScenarioRun> run;
};

std::vector<Bytes> Times(const Bytes& request, std::size_t count) { return std::vector<Bytes>(count, request); }

std::vector<Bytes> Joined(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Each event with the actions that act on replies, through the requests that a controller sends:
// the step hits the request it names and no other.
TEST_F(ScenarioTest, EachEventTakesItsStepAtItsRequest) {
  struct Case {
    const char* step;
    std::vector<Bytes> requests;
    const char* answered;
  };
  const Case cases[] = {
      {"when = { request = 'KPX_CMD_PING', nth = 3 }\ndo = { fault = 'lose-reply' }", Times(kPing, 5), "++-++"},
      {"when = { request = 'KPX_CMD_RDBLOCK', nth = 2 }\ndo = { fault = 'error-reply' }",
       Joined({{kFStart}, Times(kRead, 3)}), "++E+"},
      {"when = { request = 'KPX_CMD_PING', nth = 2 }\ndo = { fault = 'lose-reply', count = 2 }", Times(kPing, 5),
       "+--++"},
      {"when = { request = 'KPX_CMD_PING', nth = 2 }\ndo = { fault = 'corrupt-reply', from_then_on = true }",
       Times(kPing, 4), "+~~~"},
      {"when = { request = 'KPX_CMD_PING', nth = 2 }\ndo = { fault = 'lose-reply,codes=4' }",
       Joined({{kFStart}, Times(kPing, 2), {kRead, kRead}}), "+++-+"},
      // The third block of 64 holds offset 130.
      {"when = { area = 'F', offset = 130 }\ndo = { fault = 'lose-reply' }", Joined({{kFStart}, Times(kRead, 4)}),
       "+++-+"},
      {"when = { area = 'J', offset = 0 }\ndo = { fault = 'lose-reply' }", Joined({{kFStart}, Times(kRead, 2)}), "+++"},
      {"when = { ping = [0x12, 0x34] }\ndo = { stop_answering = true }",
       {kOtherPing, kPing, kOtherPing, kRead},
       "+---"},
      {"when = { journal = 1 }\ndo = { stop_answering = true }", {kJStart, kWrite, kFinish, kPing}, "+++-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Run(std::string("[[step]]\n") + c.step + "\n");
    EXPECT_EQ(Feed(c.requests), c.answered);
    // One step line if any request was answered other than as it is, none if all were.
    EXPECT_EQ(StepLines().size(), std::string(c.answered).find_first_not_of("+") != std::string::npos ? 1U : 0U);
  }
}

// The actions that act on the device and its line, each taken once, when its event comes.
TEST_F(ScenarioTest, EachActionIsTakenOnceWhenItsEventComes) {
  struct Case {
    const char* action;
    const char* said;
  };
  // File names in a scenario are read relative to dir.path, which Run hands to ParseScenario.
  WriteFileBytes(dir / "firmware.bin", PatternBytes(1000, 3));
  WriteFileBytes(dir / "journal.jur", PatternBytes(KPX_JOURNAL_SIZE, 4));
  const Case cases[] = {
      {"drop_line_ms = 2000", "drop 2000;"},
      {"clock = '@86400'", "clock 86400;"},
      {"load_firmware = 'firmware.bin'", "firmware;"},
      {"load_journal = 'journal.jur'", "journal;"},
      {"erase = true", "erase;"},
      {"faults = ['lose-request,p=5'], seed = 3", "faults lose-request,p=5;"},
      {"faults = []", "faults;"},
      {"end = true", "end;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    effects.said.clear();
    Run(std::string("[[step]]\nwhen = { request = 'KPX_CMD_PING', nth = 2 }\ndo = { ") + c.action + " }\n");
    Feed({kPing});
    // The first ping does not yet meet nth = 2.
    EXPECT_EQ(effects.said, "");
    Feed(Times(kPing, 3));
    // The second ping takes the step, and the two pings after it do not take it again.
    EXPECT_EQ(effects.said, c.said);
    EXPECT_EQ(StepLines().size(), 1U);
  }
  // The load reached the device.
  const Bytes firmware =
      device.WithMemory([](MemoryStore& store) { return Bytes(store.AreaF().data, store.AreaF().data + 1000); });
  // F still holds the loaded bytes after all the later cases in the loop.
  EXPECT_EQ(firmware, PatternBytes(1000, 3));
}

// Seconds count from the line's opening, or from the step named, on the time handed in: a tick
// or a request at that time takes the step, none before it does.
TEST_F(ScenarioTest, TimeStepsComeAtTheirTimeAndNoSooner) {
  Run(R"(
[[step]]
name = "first"
when = { seconds = 2 }
do = { clock = '@1' }
[[step]]
when = { seconds = 0.5, after = "first" }
do = { clock = '@2' }
[[step]]
when = { journal = 1 }
do = { clock = '@3' }
[[step]]
when = { seconds = 1, after = "step 3" }
do = { end = true }
)");
  // Step 1 is due at 2 s.
  run->Tick(kOpened + 1999ms);
  EXPECT_EQ(effects.said, "");
  run->Tick(kOpened + 2000ms);
  EXPECT_EQ(effects.said, "clock 1;");
  // A request's time takes the step as a tick does.
  Feed({kPing}, kOpened + 2500ms);
  // Step 2 is due 0.5 s after step 1, at 2.5 s, and is taken at the request's time without a tick.
  EXPECT_EQ(effects.said, "clock 1;clock 2;");
  // The journal finishes at 10 s, which takes step 3. Step 4 has no name and is called "step 3",
  // so it comes 1 s later, at 11 s.
  Feed({kJStart, kWrite, kFinish}, kOpened + 10s);
  run->Tick(kOpened + 10999ms);
  EXPECT_EQ(effects.said, "clock 1;clock 2;clock 3;");
  run->Tick(kOpened + 11s);
  EXPECT_EQ(effects.said, "clock 1;clock 2;clock 3;end;");
  EXPECT_EQ(StepLines().size(), 4U);
}

// A load while the controller reads the area is refused: the step says so in its line, and the
// verdict counts it broken.
TEST_F(ScenarioTest, ARefusedChangeBreaksTheVerdict) {
  WriteFileBytes(dir / "firmware.bin", PatternBytes(1000, 3));
  Run(R"(
[[step]]
when = { area = 'F', offset = 64 }
do = { load_firmware = 'firmware.bin' }
)");
  // Step 1 comes at the second read, with F under way.
  Feed(Joined({{kFStart}, Times(kRead, 3)}));
  const auto lines = StepLines();
  // The first line is the step's own line, and the second holds the refusal text.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[1].find("изменение отклонено: контроллер ведёт обмен с областью F"), std::string::npos) << lines[1];
  const Verdict verdict = run->Judge(kOpened + 1s, Verdict::Ending::Decided);
  EXPECT_EQ(verdict.ExitStatus(), 1);
  EXPECT_NE(verdict.Text().find("verdict: broken: step step 1 taken"), std::string::npos) << verdict.Text();
}

// Goals are met once seen; bounds are broken once passed and met only at the end; what is still
// open at the time limit is undecided, with its own exit status.
TEST_F(ScenarioTest, TheVerdictTellsEachExpectationAndTheExitStatus) {
  WriteFileBytes(dir / "journal.jur", Bytes(KPX_JOURNAL_SIZE, 0x5A));
  Run(R"(
[expect]
journals = 1
journal_files = ["journal.jur"]
requests = { KPX_CMD_PING = 2 }
requests_at_most = { KPX_CMD_RDBLOCK = 0 }
no_checksum_faults = true
)");
  EXPECT_FALSE(run->Decided());
  // A journal whose every byte is 0x5A: the file's content once the controller has written it.
  std::vector<Bytes> journal{kJStart};
  // Enough 64-byte writes to fill one journal of KPX_JOURNAL_SIZE bytes, all 0x5A, which is the
  // file's content.
  for (std::uint32_t i = 0; i < KPX_JOURNAL_SIZE / 64; ++i) journal.push_back(kWrite);
  journal.push_back(kFinish);
  Feed(journal);
  Feed(Times(kPing, 2));
  // All five expectations are settled once the second ping is seen.
  EXPECT_TRUE(run->Decided());
  Verdict verdict = run->Judge(kOpened + 3s, Verdict::Ending::Decided);
  EXPECT_EQ(verdict.ExitStatus(), 0) << verdict.Text();
  EXPECT_EQ(verdict.Text(),
            "verdict: met: journals = 1 (seen: 1 journals finished)\n"
            "verdict: met: journal_files = [journal.jur] (seen: 1 journals finished)\n"
            "verdict: met: requests.KPX_CMD_PING = 2 (seen: 2 KPX_CMD_PING)\n"
            "verdict: met: requests_at_most.KPX_CMD_RDBLOCK = 0 (seen: 0 KPX_CMD_RDBLOCK)\n"
            "verdict: met: no_checksum_faults (seen: 0 checksum faults)\n"
            "verdict: 5 met, 0 broken, 0 undecided\n");

  Run(R"(
[expect]
firmware_read_whole = true
requests = { KPX_CMD_PING = 1 }
)");
  // Ten reads of 64 bytes reach byte 640, so F is not read whole. The second ping passes the bound
  // of one ping.
  Feed(Joined({{kFStart}, Times(kRead, 10), Times(kPing, 2)}));
  verdict = run->Judge(kOpened + 5s, Verdict::Ending::TimeLimit);
  EXPECT_EQ(verdict.ExitStatus(), 1);
  EXPECT_EQ(verdict.lines[0].state, Verdict::State::Undecided);
  EXPECT_EQ(verdict.lines[0].seen, "read from the start to byte 640 of 262208");
  EXPECT_EQ(verdict.lines[1].state, Verdict::State::Broken);
  EXPECT_NE(verdict.lines[1].around.find("KPX_CMD_PING"), std::string::npos) << "the lines when it broke";

  // Nothing is fed. Judged at the limit, the open expectation gives kExitTimeLimit, and time is up
  // at exactly 5 s, not before.
  Run("time_limit = 5\n[expect]\nfirmware_read_whole = true\n");
  EXPECT_EQ(run->Judge(kOpened + 5s, Verdict::Ending::TimeLimit).ExitStatus(), scenario::kExitTimeLimit);
  EXPECT_FALSE(run->TimeUp(kOpened + 4999ms));
  EXPECT_TRUE(run->TimeUp(kOpened + 5s));
}

// A journal that differs from its file breaks the expectation at the first byte that differs.
TEST_F(ScenarioTest, AJournalUnlikeItsFileIsBrokenAtItsFirstDifference) {
  Bytes expected(KPX_JOURNAL_SIZE, 0x5A);
  // The controller writes 0x5A everywhere, so byte 1000 is the first difference.
  expected[1000] = 0;
  WriteFileBytes(dir / "journal.jur", expected);
  Run("[expect]\njournal_files = ['journal.jur']\n");
  std::vector<Bytes> journal{kJStart};
  for (std::uint32_t i = 0; i < KPX_JOURNAL_SIZE / 64; ++i) journal.push_back(kWrite);
  journal.push_back(kFinish);
  Feed(journal);
  // A broken expectation settles the run as soon as the journal finishes.
  EXPECT_TRUE(run->Decided());
  const Verdict verdict = run->Judge(kOpened + 1s, Verdict::Ending::Decided);
  EXPECT_EQ(verdict.lines[0].seen, "journal 1 of 1 differs from its file at byte 1000");
}

// A scenario that is wrong is refused before anything starts, naming the line and the key.
TEST_F(ScenarioTest, AWrongScenarioIsRefusedWithItsLineAndKey) {
  WriteFileBytes(dir / "short.jur", Bytes(10));
  struct Case {
    const char* text;
    const char* error;
  };
  // The line in each error is the line of the key that is wrong. A missing `do` is reported at the
  // [[step]] line.
  const Case cases[] = {
      {"time_limit = 5\nunknown = 1\n", "test.toml:2: unknown: unknown key"},
      {"time_limit = 'soon'\n", "test.toml:1: time_limit: must be a number of seconds from 0 on"},
      {"[device]\nfirmware = 'missing.bin'\n", "test.toml:2: device.firmware: cannot read "},
      {"[device]\njournals = ['short.jur']\n",
       "test.toml:2: device.journals[1]: a journal file holds exactly 262400 bytes"},
      {"[[step]]\nwhen = { request = 'KPX_CMD_NONE' }\ndo = { end = true }\n",
       "test.toml:2: step[1].when.request: 'KPX_CMD_NONE' is no command the device knows"},
      {"[[step]]\nwhen = { request = 'KPX_CMD_PING', nth = 0 }\ndo = { end = true }\n",
       "test.toml:2: step[1].when.nth: must be a whole number from 1 to 4294967295"},
      {"[[step]]\nwhen = { area = 'F', offset = 262208 }\ndo = { end = true }\n",
       "test.toml:2: step[1].when.offset: must be a whole number from 0 to 262207"},
      {"[[step]]\nwhen = { journal = 1, ping = [1, 2] }\ndo = { end = true }\n",
       "test.toml:2: step[1].when.ping: goes with no journal in one step"},
      {"[[step]]\nwhen = { ping = [1] }\ndo = { end = true }\n",
       "test.toml:2: step[1].when.ping: must be the ping's two bytes"},
      {"[[step]]\nwhen = { seconds = 1, after = 'nobody' }\ndo = { end = true }\n",
       "test.toml:2: step[1].when.after: no step is named 'nobody'"},
      {"[[step]]\nname = 'a'\nwhen = { seconds = 1, after = 'a' }\ndo = { end = true }\n",
       "test.toml:3: step[1].when.after: the step waits for itself"},
      {"time_limit = 10\n[[step]]\nwhen = { seconds = 11 }\ndo = { end = true }\n",
       "test.toml:3: step[1].when.seconds: comes after the time limit"},
      {"[[step]]\nwhen = { journal = 1 }\ndo = { fault = 'lose-reply,p=5' }\n",
       "test.toml:3: step[1].do.fault: a fault with p=, every= or first= of its own goes with from_then_on"},
      {"[[step]]\nwhen = { journal = 1 }\ndo = { fault = 'melt' }\n", "test.toml:3: step[1].do.fault: "},
      {"[[step]]\nwhen = { journal = 1 }\ndo = { erase = true, count = 2 }\n",
       "test.toml:3: step[1].do.count: does not go with erase"},
      {"[[step]]\nwhen = { journal = 1 }\n", "test.toml:1: step[1].do: a step needs what it does"},
      {"[expect]\njournals = -1\n", "test.toml:2: expect.journals: must be a whole number from 0"},
      {"[expect]\nrequests = { KPX_CMD_PONG = 1 }\n",
       "test.toml:2: expect.requests.KPX_CMD_PONG: 'KPX_CMD_PONG' is no command"},
      {"[expect\n", "test.toml:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(scenario::ParseScenario(c.text, "test.toml", dir.path, error));
    // The error must begin with the expected text.
    EXPECT_EQ(error.rfind(c.error, 0), 0U) << error;
  }
}

// What XML needs escaped is, and a broken case carries its log lines.
TEST(JUnitReportTest, EscapesWhatXmlNeedsAndCarriesTheLinesOfABrokenCase) {
  Verdict verdict;
  verdict.ending = Verdict::Ending::TimeLimit;
  verdict.lasted = 1500ms;
  // A verdict built by hand: one line met, one broken with its log lines, one undecided.
  verdict.lines = {{"a < b & \"c\"", Verdict::State::Met, "x", ""},
                   {"broken", Verdict::State::Broken, "3 > 2", "line <1>\n"},
                   {"open", Verdict::State::Undecided, "0", ""}};
  const std::string xml = scenario::JUnitReport(verdict, "s.toml");
  EXPECT_NE(xml.find("name=\"a &lt; b &amp; &quot;c&quot;\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"seen: 3 &gt; 2\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<system-out>line &lt;1&gt;\n</system-out>"), std::string::npos) << xml;
  // A broken line counts as a failure and an undecided line as an error; 1500 ms shows as 1.500.
  EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"1\" time=\"1.500\""), std::string::npos) << xml;
}

}  // namespace
}  // namespace kpx
