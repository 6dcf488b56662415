// The markers the Python speech-to-text loop waits to echo, for every connection of the module:
// due at a module-wide step count, and bounded per connection so that a client sending markers
// to an idle module cannot grow the server's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zorvi::server::py_asr {

struct PendingMarker {
  std::uint64_t conn_id = 0;
  std::size_t batch_idx = 0;
  std::uint64_t target_step = 0;
  std::int64_t marker_id = 0;
};

class MarkerHeap {
 public:
  // Queues `marker`; a connection that already has asr::kMaxPendingMarkers waiting is refused
  // with an Error and nothing is queued.
  void push(const PendingMarker& marker);

  // Removes and returns the markers due at `step_idx`, earliest target first.
  std::vector<PendingMarker> take_due(std::uint64_t step_idx);

  // Forgets every marker of a connection whose slot is gone.
  void drop_connection(std::uint64_t conn_id);

  std::size_t size() const { return heap_.size(); }
  std::size_t waiting(std::uint64_t conn_id) const;

 private:
  void forget_one(std::uint64_t conn_id);

  std::vector<PendingMarker> heap_;  // a min-heap on target_step
  std::unordered_map<std::uint64_t, std::size_t> per_connection_;
};

}  // namespace zorvi::server::py_asr
