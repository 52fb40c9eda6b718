/*
 * Turns a scenario's Verdict into JUnit XML text and writes it to a file. JUnitReport makes one
 * testsuite named after the scenario and one testcase per verdict line. A Broken line becomes a
 * failure with what was seen and the text around it, and an Undecided line becomes an error that
 * says whether the time limit or the run's end left it open. WriteJUnitReport replaces the file
 * with that text.
 */
#include "scenario/junit_report.h"

#include <cstdio>
#include <fstream>

namespace kpx::scenario {
namespace {

// Only the four characters that could end a double-quoted attribute or start markup are replaced;
// an apostrophe stays as is, since every attribute here is in double quotes.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // XML 1.0 has no place for the other control characters, which a log line never holds.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') out += c;
    }
  }
  return out;
}

// Milliseconds as seconds with three decimals: 1234 ms gives "1.234".
std::string Seconds(std::chrono::milliseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(span.count()) / 1000.0);
  return text;
}

}  // namespace

std::string JUnitReport(const Verdict& verdict, const std::string& scenarioName) {
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::string cases;
  // Each testcase gets time 0; only the suite carries the verdict's whole duration.
  for (const Verdict::Line& line : verdict.lines) {
    cases +=
        "    <testcase classname=\"" + Escaped(scenarioName) + "\" name=\"" + Escaped(line.name) + "\" time=\"0\">";
    if (line.state == Verdict::State::Broken) {
      ++failures;
      cases += "\n      <failure message=\"seen: " + Escaped(line.seen) + "\"/>";
      if (!line.around.empty()) cases += "\n      <system-out>" + Escaped(line.around) + "</system-out>";
      cases += "\n    ";
    } else if (line.state == Verdict::State::Undecided) {
      ++errors;
      cases +=
          "\n      <error message=\"undecided" +
          std::string(verdict.ending == Verdict::Ending::TimeLimit ? " at the time limit" : " when the run ended") +
          ", seen: " + Escaped(line.seen) + "\"/>\n    ";
    }
    cases += "</testcase>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"" + Escaped(scenarioName) +
         "\" tests=\"" + std::to_string(verdict.lines.size()) + "\" failures=\"" + std::to_string(failures) +
         "\" errors=\"" + std::to_string(errors) + "\" time=\"" + Seconds(verdict.lasted) + "\">\n" + cases +
         "  </testsuite>\n</testsuites>\n";
}

bool WriteJUnitReport(const std::filesystem::path& file, const Verdict& verdict, const std::string& scenarioName,
                      std::string& error) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << JUnitReport(verdict, scenarioName);
  out.close();
  // Checked after close, so a file that never opened and a write or flush that failed both end
  // here.
  if (!out) {
    error = file.string() + ": the report cannot be written";
    return false;
  }
  return true;
}

}  // namespace kpx::scenario
