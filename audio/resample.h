#pragma once
// Whole-buffer sample-rate conversion of mono f32 audio with libsoxr, in fixed chunks derived
// from the two rates, so output lengths are exact: ceil(len / chunk.in) * chunk.out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zorvi::audio {

// The resampler's fixed chunk sizes: with g = gcd(in, out) and k = ceil(1024 / (in / g)),
// each chunk takes k * in / g input samples and gives k * out / g output samples.
struct ResampleChunks {
  std::size_t in = 0;
  std::size_t out = 0;
};

// Rates further apart than this factor are refused: they come from broken headers, and the
// chunks they ask for would need gigabytes.
inline constexpr double kMaxResampleRatio = 256.0;
inline constexpr std::size_t kMaxResampleChunk = std::size_t(1) << 22;

// Throws AudioError (ResamplerSetup) for a rate of 0, a ratio beyond kMaxResampleRatio or a
// chunk beyond kMaxResampleChunk samples.
ResampleChunks resample_chunks(std::uint32_t input_rate, std::uint32_t output_rate);

// Converts `samples` from `input_rate` to `output_rate`. The last partial chunk is padded with
// zeros and counts as signal; an empty input gives an empty output. Equal rates are not special:
// callers skip the call. Throws AudioError (ResamplerSetup, Resampling).
std::vector<float> resample(std::span<const float> samples, std::uint32_t input_rate,
                            std::uint32_t output_rate);

// The same conversion fed piece by piece: after the last `push`, `finish` gives exactly what
// `resample` gives for all the pieces joined, while only one chunk of input is held here.
class StreamResampler {
 public:
  // Throws AudioError (ResamplerSetup).
  StreamResampler(std::uint32_t input_rate, std::uint32_t output_rate);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  // Appends what the resampler gives for `samples` to `out`. Throws AudioError (Resampling).
  void push(std::span<const float> samples, std::vector<float>& out);
  // Pads the last partial chunk, flushes, and cuts `out` to the exact length of everything
  // pushed since `out` was empty.
  void finish(std::vector<float>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorvi::audio
