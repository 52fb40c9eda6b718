#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/kpx_link.h"

// Whole areas through a KPX link: read or written from the area's start command on, block after
// block, with the rules that prove a reading or a writing complete although requests and replies
// are lost on the line (see Reading in area_transfer.cpp). Every function starts the area over
// from its start command where the line leaves the count of blocks in doubt, and throws
// ProtocolError when the passes allowed are used up.
namespace kpx::client {

struct Session {
  KpxLink& link;
  bool quiet;
  int attempts;                        // of a whole area, from its start command
  std::vector<std::string> arguments;  // after the command word, without -o FILE
  std::string output;                  // -o
  bool raw = false;                    // --raw: journals as the slot holds them
  bool compareClock = false;           // --compare-clock: a replay compares the clock's data too
  int blocksAskedAgain = 0;            // taken for lost on their way, see Reading
};

// The firmware area (F) as the device holds it.
Bytes ReadFirmware(Session& session);
// The newest `slots` journals, newest first, one slot image each, back to back.
Bytes ReadJournals(Session& session, int slots);
// `journal` (one slot image) as the next journal, finished; `name` names it in messages. Written
// blocks whose requests may have been lost are checked by reading the journal back.
void WriteJournal(Session& session, const Bytes& journal, const std::string& name);
// U block `block` (0 … 3).
Bytes ReadU(Session& session, std::uint8_t block);
void WriteU(Session& session, std::uint8_t block, const Bytes& data);
// A start or erase command, answered with OK.
void Select(Session& session, std::uint8_t code, const Bytes& data = {});

}  // namespace kpx::client
