// Writes the program's own version block as a C++ source that puts it in the section that the
// running program reads its version from:
//   make_version_block MAJOR.MINOR.PATCH.BUILD OUTPUT.cpp [KEY=VALUE ...]
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "version/version_block.h"

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s VERSION OUTPUT [KEY=VALUE ...]\n", argv[0]);
    return 64;
  }
  const std::string version = argv[1];
  unsigned parts[4] = {0, 0, 0, 0};
  if (std::sscanf(version.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) {
    std::fprintf(stderr, "version '%s' is not a.b.c.d\n", version.c_str());
    return 64;
  }
  using kpx::version::VersionBlockContents;
  VersionBlockContents contents;
  contents.fixedInfo =
      kpx::version::FixedInfo(static_cast<std::uint16_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
                              static_cast<std::uint16_t>(parts[2]), static_cast<std::uint16_t>(parts[3]));
  // Language 0x0409 (U.S. English) with code page 1252, the program's one translation.
  std::vector<std::pair<std::string, std::string>> strings;
  for (int i = 3; i < argc; ++i) {
    const std::string entry = argv[i];
    const auto equals = entry.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "'%s' is not KEY=VALUE\n", argv[i]);
      return 64;
    }
    strings.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  contents.stringTables = {{"040904e4", strings}};
  contents.translations = {0x04E40409};
  const auto block = kpx::version::BuildVersionBlock(contents);

  std::ostringstream source;
  source << "// Made by make_version_block from the project's version; do not edit.\n"
         << "// Kept in a section of its own, where the program reads its version back from its file.\n"
         << "__attribute__((section(\".kpx_version\"), used)) extern const unsigned char kpxVersionBlock["
         << block.size() << "] = {";
  for (std::size_t i = 0; i < block.size(); ++i) source << (i % 16 == 0 ? "\n  " : " ") << unsigned{block[i]} << ",";
  source << "\n};\n";
  std::ofstream(argv[2]) << source.str();
  return 0;
}
