/*
 * Turns the fixed-slot atomic counts into a LineCounters snapshot keyed by name, and zeroes them.
 * Each load and store is relaxed, so one Read need not catch every count at the same instant.
 */
#include "protocol/line_counters.h"

#include "protocol/frame.h"

namespace kpx {

LineCounters TrafficCounters::Read() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  LineCounters counters;
  // Only codes and statuses that the two tables list get a key; counts left in other slots do not
  // appear.
  for (const CommandInfo& command : KnownCommands()) counters.requests[command.name] = requests[command.code].load(relaxed);
  for (const ReplyStatusInfo& reply : ReplyStatuses()) counters.replies[reply.name] = replies[reply.status].load(relaxed);
  // Every fault kind gets a key, even at zero.
  for (std::size_t kind = 0; kind < kFaultKindCount; ++kind) {
    counters.faults[std::string(FaultKindName(static_cast<FaultRule::Kind>(kind)))] = faults[kind].load(relaxed);
  }
  counters.framesDropped = framesDropped.load(relaxed);
  counters.bytesIn = bytesIn.load(relaxed);
  counters.bytesOut = bytesOut.load(relaxed);
  counters.linesLost = linesLost.load(relaxed);
  counters.linesReopened = linesReopened.load(relaxed);
  return counters;
}

void TrafficCounters::Reset() {
  constexpr auto relaxed = std::memory_order_relaxed;
  for (Count& count : requests) count.store(0, relaxed);
  for (Count& count : replies) count.store(0, relaxed);
  for (Count& count : faults) count.store(0, relaxed);
  for (Count* count : {&framesDropped, &bytesIn, &bytesOut, &linesLost, &linesReopened}) count->store(0, relaxed);
}

}  // namespace kpx
