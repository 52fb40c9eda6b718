#pragma once

#include <filesystem>
#include <string>

#include "scenario/scenario_run.h"

namespace kpx::scenario {

// The verdict as JUnit XML, which CI services show as test results: one test suite named after
// the scenario, one test case per expectation; a broken one fails with what was seen and the log
// lines when it broke, an undecided one is an error.
std::string JUnitReport(const Verdict& verdict, const std::string& scenarioName);
// Writes the report to `file`, made anew; false, with the reason in `error`, when it cannot be.
bool WriteJUnitReport(const std::filesystem::path& file, const Verdict& verdict, const std::string& scenarioName,
                      std::string& error);

}  // namespace kpx::scenario
