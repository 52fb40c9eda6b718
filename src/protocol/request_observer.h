#pragma once

#include <chrono>
#include <cstdint>

#include "memory/memory_store.h"

namespace kpx {

class FaultPlan;

// One checksum-valid request as the device is about to serve it.
struct ObservedRequest {
  std::uint8_t code = 0;
  // The area the request works on, and for a block read or write the offset in it where the block
  // starts and its length; 0 for every other request.
  AreaId area = AreaId::F;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  // The request's data bytes (a ping's two), `dataLength` of them.
  const std::uint8_t* data = nullptr;
  std::uint8_t dataLength = 0;
  std::chrono::steady_clock::time_point when;
};

// Watches the device's requests and may put faults of its own on them: whoever steers a run from
// the requests it sees (a test's steps) without the device knowing of it.
//
// Threading: called with the device's receive lock held, on the thread that feeds the device; it
// must decide at once, never wait, and may call the device back (its lock is re-entrant).
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // Before `request` is served. A plan returned is drawn for this request before the device's own
  // faults: when it hits, its faults are the request's and the device's own do not act on it.
  virtual FaultPlan* OnRequest(const ObservedRequest& request) noexcept = 0;
  // A FINISHWR that sealed a journal was answered OK.
  virtual void OnJournalFinished(std::chrono::steady_clock::time_point when) noexcept = 0;
  virtual void OnBadChecksum(std::chrono::steady_clock::time_point when) noexcept = 0;
};

}  // namespace kpx
