/*
 * Parses and builds version-information blocks in the layout that the header describes. Reading is
 * a walk: ParseNode decodes one node's header, key, value and child area within the bytes it is
 * given; FindChild steps through siblings by their length fields; VersionBlock::QueryValue follows
 * the parts of a path down from the root. Building runs the other way. Utf16Of and MakeNode emit
 * each node from its children upward, pad to 4 bytes, and write the lengths once the node's bytes
 * are complete. BuildVersionBlock serves make_version_block and the tests, while CFwResourceVer
 * uses the reader.
 */
#include "version/version_block.h"

#include <cstring>
#include <optional>

namespace kpx::version {
namespace {

// Rounds up to a multiple of 4: 6 becomes 8, and 8 stays 8.
std::size_t Align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Little-endian: the bytes 34 12 give 0x1234. The caller keeps at + 1 inside bytes.
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Encodes one code point in 1 to 4 bytes. For example, U+0416 is below 0x800, so it becomes
// 0xC0|0x10 = 0xD0 followed by 0x80|0x16 = 0x96.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16 units up to a terminator or the end of `units`, as UTF-8.
std::string Utf16ToUtf8(std::span<const std::uint8_t> units) {
  std::string text;
  // A trailing odd byte is ignored.
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    std::uint32_t code = ReadU16(units, i);
    if (code == 0) break;
    // A high surrogate followed by a low one becomes a single code point: D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner is encoded as its own
    // value.
    if (code >= 0xD800 && code < 0xDC00 && i + 3 < units.size()) {
      const std::uint32_t low = ReadU16(units, i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    AppendUtf8(text, code);
  }
  return text;
}

// One node of the block, with its bounds checked against the bytes that hold it.
struct Node {
  std::string key;
  std::span<const std::uint8_t> value;
  std::span<const std::uint8_t> children;
};

std::optional<Node> ParseNode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6) return std::nullopt;
  // length covers the whole node, children included. valueLength counts UTF-16 units when type is
  // 1 and bytes otherwise, which is why valueBytes doubles it for text.
  const std::size_t length = ReadU16(bytes, 0);
  const std::size_t valueLength = ReadU16(bytes, 2);
  const std::uint16_t type = ReadU16(bytes, 4);
  // The node is cut to its declared length, so no later read in this node can reach a sibling or
  // run past the given bytes.
  if (length < 6 || length > bytes.size()) return std::nullopt;
  const auto node = bytes.first(length);
  Node parsed;
  std::size_t at = 6;
  for (;; at += 2) {
    // A key with no terminator inside the node makes the whole node malformed.
    if (at + 1 >= node.size()) return std::nullopt;
    const std::uint16_t unit = ReadU16(node, at);
    if (unit == 0) break;
    // Non-ASCII key units become '?', so such a key never matches an ASCII lookup key.
    parsed.key += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  // Skips the terminator and pads. For "VS_VERSION_INFO" (15 units) the key ends at 6 + 30 = 36;
  // the terminator takes it to 38, and aligning gives 40, where the value starts.
  at = Align4(at + 2);
  const std::size_t valueBytes = type == 1 ? valueLength * 2 : valueLength;
  if (at > node.size() || valueBytes > node.size() - at) return std::nullopt;
  parsed.value = node.subspan(at, valueBytes);
  at = Align4(at + valueBytes);
  // Children start after the padded value; if nothing follows the value, the child span is empty.
  parsed.children = at < node.size() ? node.subspan(at) : std::span<const std::uint8_t>();
  return parsed;
}

bool SameKey(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::optional<Node> FindChild(std::span<const std::uint8_t> children, const std::string& key) {
  std::size_t at = 0;
  // Fewer than 6 bytes left are treated as trailing padding, not as a node.
  while (at + 6 <= children.size()) {
    const auto child = ParseNode(children.subspan(at));
    // A single malformed sibling ends the search, even if the wanted key comes after it.
    if (!child) return std::nullopt;
    if (SameKey(child->key, key)) return child;
    const std::size_t length = ReadU16(children, at);
    // Siblings start on 4-byte boundaries. ParseNode has already refused any length below 6, so at
    // always advances.
    at = Align4(at + length);
  }
  return std::nullopt;
}

// Empty parts from leading, trailing or doubled backslashes are dropped. "\" therefore gives no
// parts, and QueryValue returns the root's own value, the fixed record.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Builders of the layout, little-endian.
void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<std::uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

void Pad4(std::vector<std::uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// UTF-8 text as terminated UTF-16 units, little-endian.
std::vector<std::uint8_t> Utf16Of(const std::string& text) {
  std::vector<std::uint8_t> units;
  const auto put = [&](std::uint32_t unit) {
    units.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    units.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the number of continuation bytes: 0xD0 gives one, 0xE2 two,
    // and 0xF0 three.
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // 0x3F >> extra keeps the lead byte's payload bits: 5 for a two-byte sequence, 4 for three
    // bytes, and 3 for four bytes.
    std::uint32_t code = extra == 0 ? lead : lead & (0x3Fu >> extra);
    for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3Fu);
    }
    i += static_cast<std::size_t>(extra) + 1;
    // A code point above the BMP is split into a surrogate pair: 0x1F600 becomes D83D DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
  }
  // The terminator is part of the result, so "1.0" becomes 4 units (8 bytes) and its value length
  // counts the terminator.
  put(0);
  return units;
}

std::vector<std::uint8_t> MakeNode(const std::string& key, std::uint16_t type, const std::vector<std::uint8_t>& value,
                                   std::size_t valueLength, const std::vector<std::vector<std::uint8_t>>& children) {
  // The six header bytes are reserved now and filled at the end, once the node's total size is
  // known.
  std::vector<std::uint8_t> node(6, 0);
  const auto name = Utf16Of(key);
  node.insert(node.end(), name.begin(), name.end());
  Pad4(node);
  node.insert(node.end(), value.begin(), value.end());
  // Every child starts on a 4-byte boundary. No padding follows the last child, so the node's
  // length ends exactly where that child ends.
  for (const auto& child : children) {
    Pad4(node);
    node.insert(node.end(), child.begin(), child.end());
  }
  // length covers the header, key, value and children. valueLength is whatever the caller passed,
  // in the unit that matches type.
  PutU16(node, 0, node.size());
  PutU16(node, 2, valueLength);
  PutU16(node, 4, type);
  return node;
}

}  // namespace

bool VersionBlock::QueryValue(const std::string& path, std::span<const std::uint8_t>& value) const {
  auto node = ParseNode(block);
  // The root must be a VS_VERSION_INFO node; anything else is treated as no version block at all.
  if (!node || !SameKey(node->key, "VS_VERSION_INFO")) return false;
  for (const std::string& part : SplitPath(path)) {
    node = FindChild(node->children, part);
    if (!node) return false;
  }
  value = node->value;
  // An empty value counts as not found, so a key that exists but has no value looks the same as a
  // missing key.
  return !value.empty();
}

bool VersionBlock::QueryText(const std::string& path, std::string& text) const {
  std::span<const std::uint8_t> value;
  if (!QueryValue(path, value)) return false;
  text = Utf16ToUtf8(value);
  return true;
}

std::array<std::uint8_t, kFixedInfoSize> FixedInfo(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  std::array<std::uint8_t, kFixedInfoSize> fixed{};
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) fixed[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put32(0, 0xFEEF04BD);  // signature
  put32(4, 0x00010000);  // structure version
  const std::uint32_t high = (std::uint32_t{a} << 16) | b;
  const std::uint32_t low = (std::uint32_t{c} << 16) | d;
  put32(8, high);
  put32(12, low);
  put32(16, high);
  put32(20, low);
  put32(40, 0x00040004);  // VOS_NT_WINDOWS32
  put32(44, 1);           // VFT_APP
  return fixed;
}

std::vector<std::uint8_t> BuildVersionBlock(const VersionBlockContents& contents) {
  std::vector<std::vector<std::uint8_t>> rootChildren;
  std::vector<std::vector<std::uint8_t>> tables;
  for (const auto& [name, strings] : contents.stringTables) {
    std::vector<std::vector<std::uint8_t>> entries;
    for (const auto& [key, text] : strings) {
      const auto value = Utf16Of(text);
      // A text value records its length in UTF-16 units, terminator included: "1.0" gives 4.
      entries.push_back(MakeNode(key, 1, value, value.size() / 2, {}));
    }
    // A string table carries no value of its own, only its entries as children.
    tables.push_back(MakeNode(name, 1, {}, 0, entries));
  }
  // A block with no string tables has no StringFileInfo node at all.
  if (!tables.empty()) rootChildren.push_back(MakeNode("StringFileInfo", 1, {}, 0, tables));
  if (contents.withTranslationValue) {
    std::vector<std::uint8_t> table;
    for (const std::uint32_t entry : contents.translations) {
      for (int i = 0; i < 4; ++i) table.push_back(static_cast<std::uint8_t>(entry >> (8 * i)));
    }
    // translationBytes cuts the table or pads it with zeros. This lets tests build a table whose
    // size is not a multiple of 4.
    if (contents.translationBytes) table.resize(*contents.translationBytes);
    // Translation is binary (type 0), so its value length is given in bytes.
    rootChildren.push_back(MakeNode("VarFileInfo", 1, {}, 0, {MakeNode("Translation", 0, table, table.size(), {})}));
  }
  const std::vector<std::uint8_t> fixed(contents.fixedInfo.begin(), contents.fixedInfo.end());
  return MakeNode("VS_VERSION_INFO", 0, fixed, fixed.size(), rootChildren);
}

}  // namespace kpx::version
