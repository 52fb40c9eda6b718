#pragma once

#include <string>
#include <vector>

#include "cli/options.h"

namespace kpx::test {

// Parses the words as kpx-emulator's command line, after the program's name.
inline cli::ParseResult ParseWords(std::vector<std::string> words) {
  words.insert(words.begin(), "kpx-emulator");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return cli::ParseOptions(static_cast<int>(words.size()), argv.data());
}

}  // namespace kpx::test
