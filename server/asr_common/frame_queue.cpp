/*
 * Gathers samples into fixed-size frames, returning at most one per call and keeping the rest
 * queued in order.
 */
#include "server/asr_common/frame_queue.h"

#include <algorithm>
#include <iterator>

namespace zorvi::server::asr {

std::optional<std::vector<float>> take_frame(std::deque<float>& queue, std::vector<float> samples) {
  const auto frame_len = static_cast<std::ptrdiff_t>(kFrameSamples);
  if (queue.empty() && samples.size() >= kFrameSamples) {
    // The tail must be queued before resize() cuts it off; the frame itself reuses the caller's
    // buffer.
    queue.insert(queue.end(), samples.begin() + frame_len, samples.end());
    samples.resize(kFrameSamples);
    return samples;
  }
  queue.insert(queue.end(), samples.begin(), samples.end());
  // A surplus frame left queued comes out on a later call, even one with no samples.
  if (queue.size() < kFrameSamples) return std::nullopt;
  std::vector<float> frame(queue.begin(), queue.begin() + frame_len);
  queue.erase(queue.begin(), queue.begin() + frame_len);
  return frame;
}

}  // namespace zorvi::server::asr
