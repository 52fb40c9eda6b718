#pragma once

#include <string>

#include "client/area_transfer.h"

namespace kpx::client {

// Plays the controller's side of the session recorded in `capture` against the line: each request
// as it was, once, each reply compared with the recorded one; the clock's data bytes only when
// `session.compareClock`, since a clock reads otherwise at every run. UsageError for a file that
// holds no whole session; ProtocolError, telling the request, both replies and where the request
// stands, at the first reply that differs.
void ReplaySession(Session& session, const std::string& capture);

}  // namespace kpx::client
