#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/port_listing.h"
#include "support/parse_words.h"

namespace kpx::cli {
namespace {

using test::ParseWords;

TEST(ParseOptions, UnderstandsEachCommandAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> words;
    Command command;
    const char* file;
    const char* dataDir;
    const char* errorPart;  // empty when the line is valid
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParseResult result = ParseWords(c.words);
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

TEST(ParseOptions, KeepsTheFaultsInTheirOrderWithTheirSeed) {
  const ParseResult parsed = ParseWords(
      {"--headless", "--fault", "delay=20,every=3", "--fault", "lose-reply,p=10", "--fault-seed", "99", "--pace"});
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.options.faults.size(), 2u);
  EXPECT_EQ(parsed.options.faults[0].kind, FaultRule::Kind::Delay);
  EXPECT_EQ(parsed.options.faults[1].text, "lose-reply,p=10");
  EXPECT_TRUE(parsed.options.pace);
  EXPECT_EQ(LineFaults(parsed.options).seed, 99u);

  const ParseResult window = ParseWords({"--pty", "--fault", "noise"});
  ASSERT_EQ(window.error, "");
  EXPECT_EQ(LineFaults(window.options).rules.size(), 1u) << "the window takes them too";
}

TEST(PrintPortList, GivesOneTabSeparatedLineAPortWithItsFlags) {
  const serial::PortList list{{"/dev/ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART (ttyUSB0)", true, "", false},
                              {"/dev/ttyS0", "/dev/ttyS0", "Serial port (ttyS0)", false, "", true},
                              {"/dev/ttyUSB1", "/dev/ttyUSB1", "cdc_acm (ttyUSB1)", true, "", true},
                              {"/dev/ttyS4", "/dev/ttyS4", "Serial port (ttyS4)", false, "", false},
                              {"/dev/ttyACM0", "/dev/ttyACM0", "Odd\tname\n(ttyACM0)", true, "", false}};
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* output = ::open_memstream(&text, &size);
  const auto describe = [](const std::string& port) {
    if (port == "/dev/ttyUSB0") return serial::PortDetails{"/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0", 16};
    if (port == "/dev/ttyACM0") return serial::PortDetails{"/dev/serial/by-id/usb-A\tB\nC\\x20D", std::nullopt};
    return serial::PortDetails{};
  };
  PrintPortList(list, describe, output);
  std::fclose(output);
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
