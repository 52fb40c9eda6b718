/*
 * Parses a pcap file of serial records into its header fields and records, and clears whole on a
 * short file, a length mismatch or a disagreeing stamp. Parsing stops at the first malformed
 * record but keeps the records before it.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "support/temp_dir.h"

namespace kpx::test {

// A pcap file of serial records, read back field by field as the format lays them out.
struct CaptureRecord {
  std::uint32_t seconds;
  std::uint32_t micros;
  std::uint8_t event;
  std::uint8_t lines;
  std::vector<std::uint8_t> bytes;
};

struct CaptureFile {
  std::uint32_t magic = 0;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint32_t snapLength = 0;
  std::uint32_t linkType = 0;
  std::vector<CaptureRecord> records;
  bool whole = true;  // every record as long as its header says, the serial header's stamp its own
};

inline CaptureFile ParseCapture(const std::vector<std::uint8_t>& file) {
  // Reads bytes starting at at as a little-endian number; every pcap header field is read this
  // way.
  const auto little = [&](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | file[at + static_cast<std::size_t>(i)];
    return value;
  };
  const auto big = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | file[at + i];
    return value;
  };
  CaptureFile capture;
  if (file.size() < 24) {
    capture.whole = false;
    return capture;
  }
  capture.magic = little(0, 4);
  capture.major = static_cast<std::uint16_t>(little(4, 2));
  capture.minor = static_cast<std::uint16_t>(little(6, 2));
  capture.snapLength = little(16, 4);
  capture.linkType = little(20, 4);
  // Each record is a 16-byte pcap header, then a 12-byte serial header, then the data.
  for (std::size_t at = 24; at < file.size();) {
    if (file.size() - at < 28) {
      capture.whole = false;
      break;
    }
    const std::uint32_t kept = little(at + 8, 4);
    // kept includes the serial header, so a value under 12 cannot hold it. For example, kept 20
    // leaves 8 data bytes, from at+28 to at+36, and the next record starts at at+36.
    if (kept < 12 || file.size() - at - 16 < kept || little(at + 12, 4) != kept) {
      capture.whole = false;
      break;
    }
    CaptureRecord record{little(at, 4), little(at + 4, 4), file[at + 24], file[at + 25], {}};
    // A stamp mismatch only clears whole; the record is still kept and parsing goes on.
    if (big(at + 16) != record.seconds || big(at + 20) != record.micros) capture.whole = false;
    record.bytes.assign(file.begin() + static_cast<long>(at + 28), file.begin() + static_cast<long>(at + 16 + kept));
    capture.records.push_back(std::move(record));
    at += 16 + kept;
  }
  return capture;
}

inline CaptureFile ReadCapture(const std::filesystem::path& path) { return ParseCapture(ReadFileBytes(path)); }

}  // namespace kpx::test
