/*
 * Checks the command-line parser by feeding word lists through ParseWords and comparing the
 * ParseResult: the command chosen, the file and data folder taken, or a fragment of the refusal
 * text. Beyond plain commands it covers a scenario file read while parsing, the device clock
 * setting, the disk sync mode, a line served over TCP or RFC 2217, serial port URLs, and fault
 * rules with their seed and bound. It also checks the tab-separated port listing. The table-driven
 * tests print each row's words through SCOPED_TRACE so a failing row can be told apart.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/port_listing.h"
#include "support/parse_words.h"
#include "support/temp_dir.h"

namespace kpx::cli {
namespace {

using test::ParseWords;

TEST(ParseOptions, UnderstandsEachCommandAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> words;
    Command command;
    // Compared with options.file as a string, so an empty literal means that no file was taken.
    const char* file;
    // Null means the parse must leave dataDir empty; otherwise its value must match, as
    // --data-dir=/x gives /x.
    const char* dataDir;
    const char* errorPart;  // empty when the line is valid
  };
  // The rows trace the parser's rules. --help wins over --erase, so --erase --help is Help, and no
  // words at all mean the window. Options tied to --headless, --pty, --info or --control are
  // refused with any other command. An empty value counts as missing whether it follows a space or
  // '='. For rows with an error only the fragment is checked, so their command column is never
  // compared.
  const Case cases[] = {
      {{"--erase"}, Command::Erase, "", nullptr, ""},
      {{"--data-dir", "/d", "--load-firmware", "fw.bin"}, Command::LoadFirmware, "fw.bin", "/d", ""},
      {{"--load-journal=j.jur", "--data-dir=/x"}, Command::LoadJournal, "j.jur", "/x", ""},
      {{"--erase", "--help"}, Command::Help, "", nullptr, ""},
      {{"-h"}, Command::Help, "", nullptr, ""},
      {{}, Command::Window, "", nullptr, ""},
      {{"--pty", "--link", "/tmp/kpx"}, Command::Window, "", nullptr, ""},
      {{"--link", "/tmp/kpx"}, Command::Window, "", nullptr, "--link goes with --pty"},
      {{"--no-reconnect"}, Command::Window, "", nullptr, "go with --headless"},
      {{"--erase", "--load-firmware", "a"}, Command::Erase, "", nullptr, "only one of"},
      {{"--load-firmware"}, Command::Window, "", nullptr, "needs a value"},
      {{"--headless", "--port", ""}, Command::Headless, "", nullptr, "option --port needs a value"},
      {{"--data-dir=", "--erase"}, Command::Window, "", nullptr, "option --data-dir needs a value"},
      {{"--pty", "--link", ""}, Command::Window, "", nullptr, "option --link needs a value"},
      {{"--frobnicate"}, Command::Window, "", nullptr, "unknown option --frobnicate"},
      {{"--erase", "extra"}, Command::Erase, "", nullptr, "unexpected argument extra"},
      {{"--headless", "--port", "/dev/ttyUSB0", "--no-reconnect"}, Command::Headless, "", nullptr, ""},
      {{"--headless", "--pty", "--link", "/tmp/kpx"}, Command::Headless, "", nullptr, ""},
      {{"--headless", "--pty", "--port", "/dev/ttyUSB0"}, Command::Headless, "", nullptr, "exclude each other"},
      {{"--headless", "--port", "/dev/ttyUSB0", "--link", "/tmp/kpx"}, Command::Headless, "", nullptr, "--link goes"},
      {{"--erase", "--realtime"}, Command::Erase, "", nullptr, "go with --headless"},
      {{"--list-ports"}, Command::ListPorts, "", nullptr, ""},
      {{"--headless", "--fault", "lose"}, Command::Headless, "", nullptr, "option --fault: unknown fault 'lose'"},
      {{"--fault", "noise,p=0"}, Command::Window, "", nullptr, "option --fault: 'p=0'"},
      {{"--fault", ""}, Command::Window, "", nullptr, "option --fault needs a value"},
      {{"--headless", "--fault", "noise", "--fault-seed", "-1"},
       Command::Headless,
       "",
       nullptr,
       "option --fault-seed: '-1' is not a whole number"},
      {{"--headless", "--fault-seed", "3"}, Command::Headless, "", nullptr, "--fault-seed goes with --fault"},
      {{"--erase", "--pace"}, Command::Erase, "", nullptr, "go with --headless or the window"},
      {{"--list-ports", "--fault", "noise"}, Command::ListPorts, "", nullptr, "go with --headless or the window"},
      {{"--log", "run.log", "--capture", "run.pcap"}, Command::Window, "", nullptr, ""},
      {{"--headless", "--capture", "run.pcap"}, Command::Headless, "", nullptr, ""},
      {{"--erase", "--log", "run.log"}, Command::Erase, "", nullptr, "--log and --capture go with"},
      {{"--save-journals", "out"}, Command::SaveJournals, "out", nullptr, ""},
      {{"--save-journal=newest"}, Command::SaveJournal, "newest", nullptr, ""},
      {{"--save-firmware", "fw", "--data-dir", "/d"}, Command::SaveFirmware, "fw", "/d", ""},
      {{"--info", "--json"}, Command::Info, "", nullptr, ""},
      {{"--save-journals", "out", "--info"}, Command::SaveJournals, "", nullptr, "only one of"},
      {{"--save-firmware", ""}, Command::Window, "", nullptr, "option --save-firmware needs a value"},
      {{"--erase", "--json"}, Command::Erase, "", nullptr, "--json goes with --info"},
      {{"--info", "--port", "/dev/ttyUSB0"}, Command::Info, "", nullptr, "go with --headless or the window"},
      {{"--rtc", "2038-02-30T00:00:00Z"}, Command::Window, "", nullptr, "option --rtc: '2038-02-30T00:00:00Z' names no"},
      {{"--headless", "--rtc", ""}, Command::Headless, "", nullptr, "option --rtc needs a value"},
      {{"--erase", "--rtc-frozen"}, Command::Erase, "", nullptr, "--rtc and --rtc-frozen go with --headless or the"},
      {{"--list-ports", "--rtc", "+5"}, Command::ListPorts, "", nullptr, "--rtc and --rtc-frozen go with"},
      // The control API: loopback needs no token, any other address does.
      {{"--headless", "--control", "0"}, Command::Headless, "", nullptr, ""},
      {{"--headless", "--control", "[::1]:8080"}, Command::Headless, "", nullptr, ""},
      {{"--headless", "--control", "0.0.0.0:8080"}, Command::Headless, "", nullptr, "needs --control-token FILE"},
      {{"--headless", "--control", "0.0.0.0:8080", "--control-token", "t"}, Command::Headless, "", nullptr, ""},
      {{"--headless", "--control-token", "t"}, Command::Headless, "", nullptr, "--control-token goes with --control"},
      {{"--headless", "--control", "x:y"}, Command::Headless, "", nullptr, "option --control: "},
      {{"--control", "8080", "--control-token", "t"}, Command::Window, "", nullptr, ""},
      {{"--erase", "--control", "8080"}, Command::Erase, "", nullptr, "--control and --control-token go with"},
      {{"--headless", "--replay", "s.pcap"}, Command::Headless, "", nullptr, ""},
      {{"--replay", "s.pcap"}, Command::Window, "", nullptr, "--replay goes with --headless"},
      {{"--erase", "--replay", "s.pcap"}, Command::Erase, "", nullptr, "--replay goes with --headless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParseResult result = ParseWords(c.words);
    // A non-empty fragment marks a refused line: the error only has to contain it, and nothing
    // else in the result is looked at.
    if (*c.errorPart != '\0') {
      EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
      continue;
    }
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.options.command, c.command);
    EXPECT_EQ(result.options.file, c.file);
    EXPECT_EQ(result.options.dataDir.has_value(), c.dataDir != nullptr);
    if (c.dataDir) {
      EXPECT_EQ(*result.options.dataDir, c.dataDir);
    }
  }
}

// A scenario is read when the options are: a wrong one is a wrong command line.
TEST(ParseOptions, TakesAScenarioForTheLineServed) {
  // A fresh temporary folder, so the missing-file row can name a path in it that was never
  // written.
  test::TempDir dir;
  const std::string file = (dir / "s.toml").string();
  // One [expect] entry, which each valid row finds as a single expectation; the clock that
  // [device] sets is why the row adding --rtc is refused.
  std::ofstream(file) << "[device]\nclock = '@0'\n[expect]\njournals = 1\n";
  struct Case {
    std::vector<std::string> words;
    const char* errorPart;  // empty when the line is valid
  };
  // The window takes a scenario without --headless, but --report needs both --headless and
  // --scenario. A file that cannot be read is refused as an error of the --scenario option itself.
  const Case cases[] = {
      {{"--headless", "--scenario", file, "--report", "r.xml"}, ""},
      {{"--scenario", file}, ""},
      {{"--scenario", file, "--report", "r.xml"}, "--report goes with --headless"},
      {{"--erase", "--scenario", file}, "--scenario goes with --headless or the window"},
      {{"--headless", "--report", "r.xml"}, "--report goes with --scenario"},
      {{"--headless", "--scenario", file, "--rtc", "@5"}, "go with no scenario that sets the device's clock"},
      {{"--headless", "--scenario", (dir / "none.toml").string()}, "option --scenario: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParseResult result = ParseWords(c.words);
    if (*c.errorPart != '\0') {
      EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
      continue;
    }
    EXPECT_EQ(result.error, "");
    // ASSERT rather than EXPECT, so a missing scenario ends the check before it is dereferenced.
    ASSERT_TRUE(result.options.scenario);
    EXPECT_EQ(result.options.scenario->expectations.size(), 1U);
  }
}

// A value that begins with a minus is the clock's, not an option; the last --rtc counts.
TEST(ParseOptions, TakesTheDeviceClockForTheLineServed) {
  struct Case {
    std::vector<std::string> words;
    ClockSetting::Start start;
    std::int64_t seconds;
    bool frozen;
  };
  // The last row shows the rule that the last --rtc counts: +7 gives way to 2038-01-19T03:14:07Z,
  // which is 2,147,483,647 seconds after the epoch, the largest signed 32-bit value. --rtc-frozen
  // without --rtc freezes a clock that starts from the PC's. -5 is read as a value even though it
  // begins with a minus.
  const Case cases[] = {
      {{"--headless"}, ClockSetting::Start::PcClock, 0, false},
      {{"--headless", "--rtc", "-5"}, ClockSetting::Start::AheadOfPc, -5, false},
      {{"--rtc=@5", "--rtc-frozen"}, ClockSetting::Start::At, 5, true},
      {{"--rtc-frozen", "--headless"}, ClockSetting::Start::PcClock, 0, true},
      {{"--headless", "--rtc", "+7", "--rtc", "2038-01-19T03:14:07Z"}, ClockSetting::Start::At, 2'147'483'647, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParseResult parsed = ParseWords(c.words);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.clock.start, c.start);
    EXPECT_EQ(parsed.options.clock.seconds, c.seconds);
    EXPECT_EQ(parsed.options.clock.frozen, c.frozen);
  }
}

TEST(ParseOptions, TakesWhenStoresGoOnTheDisk) {
  struct Case {
    std::vector<std::string> words;
    SyncMode sync;
    const char* error;
  };
  // Without --sync the mode is Acknowledged. --load-journal takes --sync as well, and a word
  // outside the known modes is named in the error.
  const Case cases[] = {
      {{"--headless"}, SyncMode::Acknowledged, ""},
      {{"--headless", "--sync", "every-write"}, SyncMode::EveryWrite, ""},
      {{"--sync=off"}, SyncMode::Off, ""},
      {{"--load-journal", "j.jur", "--sync", "acknowledged"}, SyncMode::Acknowledged, ""},
      {{"--headless", "--sync", "always"}, SyncMode::Acknowledged, "option --sync: 'always' is none of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParseResult parsed = ParseWords(c.words);
    // find of an empty fragment returns 0, so for valid rows this check always passes and only
    // refused rows are tested on their text.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    if (*c.error == '\0') {
      EXPECT_EQ(parsed.options.sync, c.sync);
    }
  }
}

// The served line's address as given, the line it names, or why it is refused.
TEST(ParseOptions, TakesALineServedOverTheNetwork) {
  struct Case {
    std::vector<std::string> words;
    const char* lineName;   // empty when refused
    const char* errorPart;  // empty when valid
  };
  const Case cases[] = {
      {{"--headless", "--tcp", "5000"}, "tcp-listen://127.0.0.1:5000", ""},
      {{"--headless", "--tcp", "0.0.0.0:5000", "--tcp-clients", "reject"}, "tcp-listen://0.0.0.0:5000", ""},
      {{"--rfc2217", "[::1]:0"}, "rfc2217-listen://[::1]:0", ""},
      {{"--headless", "--rfc2217", "localhost:2217"}, "rfc2217-listen://localhost:2217", ""},
      {{"--headless", "--tcp", "::1:5000"}, "", "an IPv6 address goes in brackets"},
      {{"--headless", "--tcp", "70000"}, "", "'70000' is no TCP port"},
      {{"--headless", "--tcp", "host:"}, "", "'' is no TCP port"},
      {{"--headless", "--tcp", "1", "--rfc2217", "2"}, "", "only one of --tcp and --rfc2217"},
      {{"--headless", "--tcp", "1", "--port", "/dev/ttyUSB0"}, "", "excludes --port and --pty"},
      {{"--headless", "--tcp", "1", "--link", "/tmp/kpx"}, "", "--link goes with a pty"},
      {{"--headless", "--tcp-clients", "reject"}, "", "--tcp-clients goes with --tcp or --rfc2217"},
      {{"--headless", "--tcp", "1", "--tcp-clients", "maybe"}, "", "neither replace nor reject"},
      {{"--erase", "--tcp", "1"}, "", "go with --headless or the window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParseResult result = ParseWords(c.words);
    if (*c.errorPart != '\0') {
      EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
      continue;
    }
    ASSERT_EQ(result.error, "");
    // Checked before Name() is called, so a missing served line fails the row instead of being
    // dereferenced.
    ASSERT_TRUE(result.options.serve);
    EXPECT_EQ(result.options.serve->Name(), c.lineName);
  }
}

// A port given as a URL: a device server's line, or a name that looks like one and is not.
TEST(NetworkLineName, ReadsTheUrlsOfEveryKindAndSaysWhatIsWrong) {
  struct Case {
    const char* name;
    bool network;
    const char* host;   // null when refused
    const char* error;  // for a refused one
  };
  // Plain device names such as /dev/ttyUSB0 and COM3 are not network names and parse to nothing. A
  // refused URL still counts as a network name, which is why network is true where host is null.
  const Case cases[] = {
      {"/dev/ttyUSB0", false, nullptr, ""},
      {"COM3", false, nullptr, ""},
      {"rfc2217://ser2net.lab:2001", true, "ser2net.lab", ""},
      {"socket://[fe80::1]:4001", true, "[fe80::1]", ""},
      {"socket://device-server", true, nullptr, "no port in 'device-server'"},
      {"rfc2217://:2001", true, nullptr, "no host"},
      {"socket://host:0", true, nullptr, "'0' is no TCP port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serial::IsNetworkLineName(c.name), c.network);
    std::string error;
    const auto line = serial::ParseNetworkLine(c.name, &error);
    ASSERT_EQ(line.has_value(), c.host != nullptr) << error;
    if (line) {
      EXPECT_EQ(line->host, c.host);
      // Name() gives back the URL exactly as written, including the brackets around an IPv6 host.
      EXPECT_EQ(line->Name(), c.name);
    } else {
      // For a plain device name the expected fragment is empty and find returns 0, so only the
      // absence of a line is checked.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(ParseOptions, KeepsTheFaultsInTheirOrderWithTheirSeed) {
  const ParseResult parsed = ParseWords(
      {"--headless", "--fault", "delay=20,every=3", "--fault", "lose-reply,p=10", "--fault-seed", "99", "--pace"});
  ASSERT_EQ(parsed.error, "");
  // The rules keep the order of their --fault options: the first is parsed into its kind, and the
  // second keeps its text as given.
  ASSERT_EQ(parsed.options.faults.size(), 2u);
  EXPECT_EQ(parsed.options.faults[0].kind, FaultRule::Kind::Delay);
  EXPECT_EQ(parsed.options.faults[1].text, "lose-reply,p=10");
  EXPECT_TRUE(parsed.options.pace);
  // LineFaults gathers the parsed rules together with the seed from --fault-seed.
  EXPECT_EQ(LineFaults(parsed.options).seed, 99u);

  // --pty without --headless is the window, which accepts fault rules as the headless program
  // does.
  const ParseResult window = ParseWords({"--pty", "--fault", "noise"});
  ASSERT_EQ(window.error, "");
  EXPECT_EQ(LineFaults(window.options).rules.size(), 1u) << "the window takes them too";
}

TEST(ParseOptions, TakesFaultsUpToTheBound) {
  std::vector<std::string> words{"--headless"};
  // Exactly kMostFaultRules rules are accepted; one more refuses the line with the bound named in
  // the message, whatever its value.
  for (std::size_t i = 0; i < kMostFaultRules; ++i) words.insert(words.end(), {"--fault", "noise"});
  EXPECT_EQ(ParseWords(words).error, "");
  words.insert(words.end(), {"--fault", "noise"});
  EXPECT_EQ(ParseWords(words).error,
            "option --fault: at most " + std::to_string(kMostFaultRules) + " faults are put on the line at once");
}

TEST(PrintPortList, GivesOneTabSeparatedLineAPortWithItsFlags) {
  // Going by the expected text, the fourth field marks a USB port and the sixth a busy one. True
  // and false give usb, false and true give busy, both give usb busy, and neither gives no flags
  // column.
  const serial::PortList list{{"/dev/ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART (ttyUSB0)", true, "", false},
                              {"/dev/ttyS0", "/dev/ttyS0", "Serial port (ttyS0)", false, "", true},
                              {"/dev/ttyUSB1", "/dev/ttyUSB1", "cdc_acm (ttyUSB1)", true, "", true},
                              {"/dev/ttyS4", "/dev/ttyS4", "Serial port (ttyS4)", false, "", false},
                              {"/dev/ttyACM0", "/dev/ttyACM0", "Odd\tname\n(ttyACM0)", true, "", false}};
  char* text = nullptr;
  std::size_t size = 0;
  // open_memstream collects the output in a malloc'd buffer whose pointer and size are final only
  // once the stream is closed, hence the fclose before the comparison and the free at the end.
  std::FILE* output = ::open_memstream(&text, &size);
  // Gives a by-id path and a latency for two ports and empty details for the rest, which then
  // print no extra columns.
  const auto describe = [](const std::string& port) {
    if (port == "/dev/ttyUSB0") return serial::PortDetails{"/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0", 16};
    if (port == "/dev/ttyACM0") return serial::PortDetails{"/dev/serial/by-id/usb-A\tB\nC\\x20D", std::nullopt};
    return serial::PortDetails{};
  };
  PrintPortList(list, describe, output);
  std::fclose(output);
  // Tabs and newlines inside a description or path come out as \x09 and \x0a, so each port stays
  // on one line with its columns intact. The backslash sequence \x20 already in the by-id path
  // passes through unchanged. A latency prints as 'latency 16 ms' and is left out when none is
  // known.
  EXPECT_STREQ(text,
               "/dev/ttyUSB0\tFT232R USB UART (ttyUSB0)\tusb\t/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0\t"
               "latency 16 ms\n"
               "/dev/ttyS0\tSerial port (ttyS0)\tbusy\n"
               "/dev/ttyUSB1\tcdc_acm (ttyUSB1)\tusb busy\n"
               "/dev/ttyS4\tSerial port (ttyS4)\n"
               "/dev/ttyACM0\tOdd\\x09name\\x0a(ttyACM0)\tusb\t/dev/serial/by-id/usb-A\\x09B\\x0aC\\x20D\n");
  std::free(text);
}

}  // namespace
}  // namespace kpx::cli
