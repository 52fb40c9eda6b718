#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kpx::test {

// The headless emulator's command line, with images in a folder of the test's own.
class HeadlessFixture : public ::testing::Test {
 protected:
  std::vector<std::string> Arguments(std::vector<std::string> extra) const {
    std::vector<std::string> arguments{KPX_EMULATOR_PATH, "--headless", "--data-dir", (dir / "data").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  TempDir dir;
};

}  // namespace kpx::test
