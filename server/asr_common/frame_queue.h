// Cutting received samples into the model's 1920-sample frames, one frame per call.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace zorvi::server::asr {

inline constexpr std::size_t kFrameSamples = 1920;

// Appends `samples` to `queue` and hands out its first kFrameSamples samples when it holds that
// many; at most one frame per call, whatever was given. When the queue is empty and `samples`
// hold a whole frame, the caller's buffer itself becomes the frame (no copy of the frame).
std::optional<std::vector<float>> take_frame(std::deque<float>& queue, std::vector<float> samples);

}  // namespace zorvi::server::asr
