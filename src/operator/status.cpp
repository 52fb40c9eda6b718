/*
 * Reads the device's state for the status refresh and formats it. ReadStatus copies the version
 * bytes and the header cursors inside one WithMemory call, then adds whether the line is open.
 * StatusTexts turns that snapshot into the six edit texts.
 */
#include "operator/status.h"

#include <cstdio>

namespace kpx::op {

StatusSnapshot ReadStatus(LineServer& line) {
  StatusSnapshot status = line.ServedDevice().WithMemory([](MemoryStore& store) {
    const AreaHeader& f = *store.AreaF().header;
    const AreaHeader& j = *store.AreaJ().header;
    StatusSnapshot read;
    read.versionLow = store.AreaF().data[1];
    read.versionHigh = store.AreaF().data[2];
    read.firmwareRead = f.readPos;
    read.firmwareWrite = f.writePos;
    read.journalSlot = j.readJournal;
    read.journalRead = j.readPos;
    read.journalWrite = j.writePos;
    return read;
  });
  status.lineOpen = line.IsOpen();
  return status;
}

std::string FirmwareVersionText(std::uint8_t low, std::uint8_t high) {
  if (low == 0xFF && high == 0xFF) return "нет";
  // The low byte comes first: low 0x2A with high 0x01 gives 298, printed as "2.98". The %02u pads
  // 305 to "3.05" rather than "3.5".
  const unsigned version = low + 256u * high;
  char text[16];
  std::snprintf(text, sizeof text, "%u.%02u", version / 100, version % 100);
  return text;
}

std::array<std::string, 6> StatusTexts(const StatusSnapshot& status) {
  // The slot is widened as the 16-bit field it is and shown unsigned, as the status always showed it.
  const auto slot = static_cast<std::uint32_t>(static_cast<std::int32_t>(status.journalSlot));
  return {FirmwareVersionText(status.versionLow, status.versionHigh),
          std::to_string(status.firmwareRead),
          std::to_string(status.firmwareWrite),
          std::to_string(slot),
          std::to_string(status.journalRead),
          std::to_string(status.journalWrite)};
}

}  // namespace kpx::op
