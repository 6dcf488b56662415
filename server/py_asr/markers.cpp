/*
 * Keeps the waiting markers in a heap by target step, with a count per connection beside it that
 * enforces the limit. The two must change together: push raises a count, take_due lowers it
 * through forget_one, and drop_connection clears both.
 */
#include "server/py_asr/markers.h"

#include <algorithm>
#include <string>

#include "base/error.h"
#include "server/asr_common/pending_markers.h"

namespace zorvi::server::py_asr {

namespace {
// std::push_heap builds a max-heap: the later target compares as smaller.
bool later(const PendingMarker& a, const PendingMarker& b) {
  return a.target_step > b.target_step;
}
}  // namespace

void MarkerHeap::push(const PendingMarker& marker) {
  std::size_t& count = per_connection_[marker.conn_id];
  // Tested before either container gains a marker, so a refusal leaves the waiting ones as they
  // were.
  if (count >= asr::kMaxPendingMarkers) {
    throw Error("too many pending markers: more than " + std::to_string(asr::kMaxPendingMarkers) +
                " markers wait for audio");
  }
  ++count;
  heap_.push_back(marker);
  std::push_heap(heap_.begin(), heap_.end(), later);
}

std::vector<PendingMarker> MarkerHeap::take_due(std::uint64_t step_idx) {
  std::vector<PendingMarker> due;
  while (!heap_.empty() && heap_.front().target_step <= step_idx) {
    // pop_heap only moves the earliest marker to the back, from where it is copied and removed.
    std::pop_heap(heap_.begin(), heap_.end(), later);
    due.push_back(heap_.back());
    heap_.pop_back();
    forget_one(due.back().conn_id);
  }
  return due;
}

void MarkerHeap::drop_connection(std::uint64_t conn_id) {
  if (per_connection_.erase(conn_id) == 0) return;
  std::erase_if(heap_, [&](const PendingMarker& m) { return m.conn_id == conn_id; });
  // Erasing from the middle breaks the heap order that take_due relies on.
  std::make_heap(heap_.begin(), heap_.end(), later);
}

std::size_t MarkerHeap::waiting(std::uint64_t conn_id) const {
  const auto it = per_connection_.find(conn_id);
  return it == per_connection_.end() ? 0 : it->second;
}

void MarkerHeap::forget_one(std::uint64_t conn_id) {
  const auto it = per_connection_.find(conn_id);
  if (it == per_connection_.end()) return;
  // A count that reaches zero is erased, so ended connections leave no entries behind.
  if (--it->second == 0) per_connection_.erase(it);
}

}  // namespace zorvi::server::py_asr
