/*
 * Cuts a buffer into consecutive pieces, copying samples only when more than one piece is needed.
 */
#include "server/asr_common/audio_pieces.h"

#include <algorithm>

namespace zorvi::server::asr {

std::vector<std::vector<float>> split_audio(std::vector<float> samples, std::size_t max_piece) {
  std::vector<std::vector<float>> pieces;
  if (samples.empty()) return pieces;
  // A max_piece of 0 means no limit, and handling it here keeps it out of the division and the
  // loop step below.
  if (max_piece == 0 || samples.size() <= max_piece) {
    pieces.push_back(std::move(samples));
    return pieces;
  }
  // Rounds up: 50000 samples at 24000 each give 3 pieces, the last holding 2000.
  pieces.reserve((samples.size() + max_piece - 1) / max_piece);
  for (std::size_t at = 0; at < samples.size(); at += max_piece) {
    const std::size_t end = std::min(samples.size(), at + max_piece);
    pieces.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(at),
                        samples.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return pieces;
}

}  // namespace zorvi::server::asr
