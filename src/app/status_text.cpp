/*
 * Turns the firmware version's two bytes, low first, into text: 0x2A and 0x01 make 298.
 */
#include "app/status_text.h"

namespace kpx::app {

QString FirmwareVersionText(std::uint8_t low, std::uint8_t high) {
  if (low == 0xFF && high == 0xFF) return QStringLiteral("нет");
  const unsigned version = low + 256u * high;
  return QString::asprintf("%u.%02u", version / 100, version % 100);
}

}  // namespace kpx::app
