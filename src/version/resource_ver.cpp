/*
 * Fills CFwResourceVer from a version block. The constructor obtains the bytes, either the
 * executable's own or a block passed in. Read keeps them in versionData and extracts the fixed
 * record, the translation table and twelve string keys; QueryValue looks one key up under every
 * translation. translationTable is a span into versionData, so versionData must not be replaced
 * after Read. VersionText and ProgramVersionText reduce all this to the first ProductVersion
 * string.
 */
#include "version/resource_ver.h"

#include <algorithm>
#include <cstdio>

namespace kpx::version {

CFwResourceVer::CFwResourceVer() {
  std::string module;
  auto block = ReadOwnVersionBlock(module);
  moduleFileName = module;
  Read(std::move(block));
}

CFwResourceVer::CFwResourceVer(std::optional<std::vector<std::uint8_t>> block) { Read(std::move(block)); }

// An absent or empty block leaves every member at its default: empty lists and zero sizes.
void CFwResourceVer::Read(std::optional<std::vector<std::uint8_t>> block) {
  if (!block || block->empty()) return;
  // Cleared first so that a fixed record shorter than the array leaves the tail zero.
  // fixedInfoSize keeps the stored length even when it is larger than the array.
  fixedInfo.fill(0);
  versionData = std::move(*block);
  const VersionBlock reader(versionData);

  std::span<const std::uint8_t> root;
  if (reader.QueryValue("\\", root)) {
    std::copy_n(root.begin(), std::min(root.size(), fixedInfo.size()), fixedInfo.begin());
    fixedInfoSize = static_cast<std::uint32_t>(root.size());
  }
  // Without a translation table no string can be addressed, so all twelve lists stay empty.
  if (!reader.QueryValue("\\VarFileInfo\\Translation", translationTable)) return;
  translationTableSize = static_cast<std::uint32_t>(translationTable.size());

  const std::pair<const char*, ResStringList*> keys[] = {
      {"Comments", &comments},
      {"CompanyName", &companyName},
      {"FileDescription", &fileDescription},
      {"FileVersion", &fileVersion},
      {"InternalName", &internalName},
      {"LegalCopyright", &legalCopyright},
      {"LegalTrademarks", &legalTrademarks},
      {"OriginalFilename", &originalFilename},
      {"ProductName", &productName},
      {"ProductVersion", &productVersion},
      {"PrivateBuild", &privateBuild},
      {"SpecialBuild", &specialBuild},
  };
  // QueryValue overwrites lastQuery on each call and returns it by reference. The assignment
  // copies it into the key's own list before the next key clears it.
  for (const auto& [key, list] : keys) *list = QueryValue(key);
}

const ResStringList& CFwResourceVer::QueryValue(const std::string& key) {
  lastQuery.clear();
  const VersionBlock reader(versionData);
  // Whole entries only: a table of 6 bytes holds one.
  for (std::size_t at = 0; at + 4 <= translationTableSize; at += 4) {
    // Entries are little-endian: the bytes 09 04 e4 04 give 0x04E40409, with 0x0409 in the low
    // half.
    const std::uint32_t entry = std::uint32_t{translationTable[at]} | (std::uint32_t{translationTable[at + 1]} << 8) |
                                (std::uint32_t{translationTable[at + 2]} << 16) |
                                (std::uint32_t{translationTable[at + 3]} << 24);
    char path[64];
    // The table name is the low half, then the high half, as four lowercase hex digits each:
    // 0x04E40409 becomes "\StringFileInfo\040904e4\".
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\", entry & 0xFFFFu, entry >> 16);
    std::string text;
    // Only translations that hold the key add an entry, so the list may be shorter than the table
    // and keeps the table's order.
    if (reader.QueryText(path + key, text)) lastQuery.emplace_back(text.c_str(), entry);
  }
  return lastQuery;
}

std::string VersionText(const CFwResourceVer& reader) {
  return reader.productVersion.empty() ? "0.0.0.0" : reader.productVersion.front().text;
}

std::string ProgramVersionText() {
  const CFwResourceVer reader;
  return VersionText(reader);
}

}  // namespace kpx::version
