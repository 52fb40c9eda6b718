#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "server/line_server.h"

namespace kpx::op {

// What the status refresh shows, read in one step between two frames.
struct StatusSnapshot {
  // Whether the line is open, for the port light: a port that would not open leaves port control
  // on until the next choice, yet serves nothing.
  bool lineOpen = false;
  std::uint8_t versionLow = 0xFF;
  std::uint8_t versionHigh = 0xFF;
  std::uint32_t firmwareRead = 0;
  std::uint32_t firmwareWrite = 0;
  std::int16_t journalSlot = 0;
  std::uint32_t journalRead = 0;
  std::uint32_t journalWrite = 0;
};

StatusSnapshot ReadStatus(LineServer& line);

// The firmware version from bytes 1 and 2 of the F area, in hundredths: "нет" for an erased
// image (both 0xFF), otherwise "%u.%02u" (298 → "2.98").
std::string FirmwareVersionText(std::uint8_t low, std::uint8_t high);

// The texts of the six status edits, in the order of kStatusEdits.
std::array<std::string, 6> StatusTexts(const StatusSnapshot& status);

// Whether the service chord (F9, F11 and F12 held together) shows the firmware load button.
inline bool ServiceChordHeld(bool f9, bool f11, bool f12) { return f9 && f11 && f12; }

}  // namespace kpx::op
