#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "version/version_block.h"

namespace kpx::version {

// One string value of the version block, with the translation it was found under (language in
// the low 16 bits, code page in the high 16 bits).
class CFwResString {
 public:
  CFwResString() = default;
  CFwResString(const char* value, std::uint32_t entry) : translation(entry), text(value) {}
  virtual ~CFwResString() = default;
  CFwResString(const CFwResString&) = default;
  CFwResString& operator=(const CFwResString&) = default;

  std::uint32_t translation = 0;
  std::string text;
};

using ResStringList = std::vector<CFwResString>;

// The version block of the running program, read whole at construction: the fixed record and
// twelve standard string keys under every translation that the block declares, in the order of
// its translation table. Nothing is reported: whatever is missing stays empty or zero.
class CFwResourceVer {
 public:
  // Reads the running program's own block.
  CFwResourceVer();
  // Reads the given block, as if it were the program's; std::nullopt: the program has none.
  explicit CFwResourceVer(std::optional<std::vector<std::uint8_t>> block);
  virtual ~CFwResourceVer() = default;
  CFwResourceVer(const CFwResourceVer&) = delete;
  CFwResourceVer& operator=(const CFwResourceVer&) = delete;

  const ResStringList& QueryValue(const std::string& key);

  std::vector<std::uint8_t> versionData;
  std::uint32_t fixedInfoSize = 0;
  std::string moduleFileName;
  std::array<std::uint8_t, kFixedInfoSize> fixedInfo{};
  ResStringList lastQuery;
  std::uint32_t translationTableSize = 0;
  ResStringList comments, companyName, fileDescription, fileVersion, internalName, legalCopyright, legalTrademarks,
      originalFilename, productName, productVersion, privateBuild, specialBuild;

 private:
  void Read(std::optional<std::vector<std::uint8_t>> block);

  std::span<const std::uint8_t> translationTable;
};

// The version shown to the operator: the ProductVersion string of the first translation that has
// one, exactly as stored, or "0.0.0.0".
std::string VersionText(const CFwResourceVer& reader);
// VersionText of the running program's own block.
std::string ProgramVersionText();

// Where the running program keeps its block; std::nullopt when it carries none. One file per
// platform: a section of the executable on Linux, the version resource on Windows.
std::optional<std::vector<std::uint8_t>> ReadOwnVersionBlock(std::string& moduleFileName);

}  // namespace kpx::version
