// One audio message of any size goes to the model in pieces of at most one second, so a single
// huge message never makes one huge tensor or one long uninterrupted model call.
#pragma once

#include <cstddef>
#include <vector>

namespace zorvi::server::asr {

inline constexpr std::size_t kMaxPieceSamples = 24000;  // one second at 24 kHz

// `samples` cut in order into pieces of at most `max_piece` samples (the last may be shorter);
// nothing for no samples. A single piece is the caller's buffer itself.
std::vector<std::vector<float>> split_audio(std::vector<float> samples,
                                            std::size_t max_piece = kMaxPieceSamples);

}  // namespace zorvi::server::asr
