#pragma once

#include <QString>
#include <cstdint>

namespace kpx::app {

// The firmware version from bytes 1 and 2 of the F area, in hundredths: "нет" for an erased
// image (both 0xFF), otherwise "%u.%02u" (298 → "2.98").
QString FirmwareVersionText(std::uint8_t low, std::uint8_t high);

}  // namespace kpx::app
