#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "support/parse_words.h"

namespace kpx::cli {
namespace {

using test::ParseWords;

// Windows has no pseudo-terminals: the headless emulator needs a named port, and the pty options
// are refused instead of failing later.
TEST(ParseOptionsOnWindows, ServesNamedPortsOnly) {
  struct Case {
    std::vector<std::string> words;
    const char* errorPart;  // empty when the line is valid
  };
  const Case cases[] = {
      {{"--headless", "--port", "COM3"}, ""},
      {{"--headless", "--port=COM12", "--no-reconnect", "--data-dir", "D:\\kpx"}, ""},
      {{"--port", "COM3"}, ""},
      {{"--headless"}, "--headless needs --port"},
      {{"--headless", "--pty"}, "need pseudo-terminals"},
      {{"--pty"}, "need pseudo-terminals"},
  };
  for (const Case& c : cases) {
    const ParseResult parsed = ParseWords(c.words);
    SCOPED_TRACE(c.words.front() + (c.words.size() > 1 ? " " + c.words[1] : ""));
    if (*c.errorPart == '\0') {
      EXPECT_EQ(parsed.error, "");
    } else {
      EXPECT_NE(parsed.error.find(c.errorPart), std::string::npos) << parsed.error;
    }
  }
  EXPECT_EQ(UsageText("kpx-emulator.exe").find("/dev/"), std::string::npos);
}

}  // namespace
}  // namespace kpx::cli
