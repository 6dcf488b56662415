/*
 * Keeps waiting markers in a deque ordered by target step, so adding and releasing work at the two
 * ends without a search.
 */
#include "server/asr_common/pending_markers.h"

#include <string>

#include "base/error.h"

namespace zorvi::server::asr {

void PendingMarkers::push(std::uint64_t target_step, std::int64_t id) {
  if (entries_.size() >= kMaxPendingMarkers) {
    throw Error("too many pending markers: more than " + std::to_string(kMaxPendingMarkers) +
                " markers wait for audio");
  }
  entries_.push_back({target_step, id});
}

std::vector<std::int64_t> PendingMarkers::take_due(std::uint64_t step_count) {
  std::vector<std::int64_t> due;
  // Stopping at the first later target is enough because targets do not decrease: with targets 5,
  // 5, 9 and a count of 5, two ids leave.
  while (!entries_.empty() && entries_.front().target_step <= step_count) {
    due.push_back(entries_.front().id);
    entries_.pop_front();
  }
  return due;
}

}  // namespace zorvi::server::asr
