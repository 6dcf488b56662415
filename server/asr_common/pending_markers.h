// The client markers a speech-to-text connection waits to echo: each falls due at a model step
// count, and due markers leave in the order they came. What a client may leave waiting is
// bounded, so a client that sends markers without audio cannot grow the server's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zorvi::server::asr {

inline constexpr std::size_t kMaxPendingMarkers = 4096;

class PendingMarkers {
 public:
  // Queues marker `id`, due once the step count reaches `target_step`. Targets must not
  // decrease from one push to the next (both services' targets only grow). The
  // (kMaxPendingMarkers + 1)-th waiting marker is refused with an Error.
  void push(std::uint64_t target_step, std::int64_t id);

  // Removes and returns, in arrival order, the ids of the markers due at `step_count`.
  std::vector<std::int64_t> take_due(std::uint64_t step_count);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t target_step;
    std::int64_t id;
  };
  std::deque<Entry> entries_;
};

}  // namespace zorvi::server::asr
