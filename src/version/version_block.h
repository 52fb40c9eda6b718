#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A version-information block in the standard binary layout: nested nodes, each
//   u16 length, u16 value length, u16 type (1 text, 0 binary), UTF-16 key with its terminator,
//   padding to 32 bits, the value, padding to 32 bits, then the children up to `length`;
// the root "VS_VERSION_INFO" holds the 52-byte fixed record and has the children
// "StringFileInfo" (string tables named by translation, holding key/text pairs) and
// "VarFileInfo" (its "Translation" value: 32-bit entries, language low, code page high).
namespace kpx::version {

inline constexpr std::size_t kFixedInfoSize = 52;

// Looks a value up by its path, as the system's version query does: "\" for the fixed record,
// "\VarFileInfo\Translation", "\StringFileInfo\040904e4\ProductVersion". Key comparison
// ignores ASCII case. A malformed or truncated block is "not found"; nothing is ever read
// outside the block.
class VersionBlock {
 public:
  explicit VersionBlock(std::span<const std::uint8_t> bytes) : block(bytes) {}

  // The value's bytes as stored (UTF-16 for text values).
  bool QueryValue(const std::string& path, std::span<const std::uint8_t>& value) const;
  // A text value, read up to its terminator and given as UTF-8.
  bool QueryText(const std::string& path, std::string& text) const;

 private:
  std::span<const std::uint8_t> block;
};

// Everything that goes into a block; used by the build for the program's own block and by tests.
struct VersionBlockContents {
  std::array<std::uint8_t, kFixedInfoSize> fixedInfo{};
  // String tables by their name ("040904e4"), each with its keys in order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> stringTables;
  std::vector<std::uint32_t> translations;
  std::optional<std::size_t> translationBytes;  // the table cut to this many bytes
  bool withTranslationValue = true;
};

std::vector<std::uint8_t> BuildVersionBlock(const VersionBlockContents& contents);

// The fixed record with file and product version a.b.c.d, signature and structure version set.
std::array<std::uint8_t, kFixedInfoSize> FixedInfo(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);

}  // namespace kpx::version
