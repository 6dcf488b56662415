/*
 * Converts sample rates with libsoxr so that the output length depends only on the input length
 * and the two rates. resample is a StreamResampler used once: push passes samples straight to
 * soxr, and finish pads, flushes and trims. Call push any number of times and then finish once,
 * all with the same `out`, because finish sets the length of the whole vector.
 */
#include "audio/resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>

#include "audio/audio_error.h"

namespace zorvi::audio {
namespace {

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using Soxr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

AudioError setup_error(std::uint32_t input_rate, std::uint32_t output_rate,
                       const std::string& why) {
  return AudioError(AudioError::Kind::ResamplerSetup,
                    "cannot resample from " + std::to_string(input_rate) + " Hz to " +
                        std::to_string(output_rate) + " Hz: " + why);
}

// Feeds `samples` (nullptr: end of input) and appends what comes out to `out` until the
// resampler has nothing more to give for this input.
void run(soxr_t soxr, const float* samples, std::size_t count, std::vector<float>& out) {
  std::size_t fed = 0;
  float block[4096];
  for (;;) {
    std::size_t in_done = 0, out_done = 0;
    // One call may take only part of the input and fill only part of `block`, so `fed` carries the
    // position over. A null input tells soxr that no more will come.
    soxr_error_t err = soxr_process(soxr, samples ? samples + fed : nullptr, count - fed, &in_done,
                                    block, std::size(block), &out_done);
    if (err) throw AudioError(AudioError::Kind::Resampling, err);
    fed += in_done;
    out.insert(out.end(), block, block + out_done);
    const bool input_left = samples && fed < count;
    // While output appears, soxr may hold more, so the loop goes on even with all input fed. With
    // no output it stops once the input is used up, or when soxr took nothing either, which would
    // otherwise loop for ever.
    if (out_done == 0 && (in_done == 0 || !input_left)) return;
  }
}

}  // namespace

ResampleChunks resample_chunks(std::uint32_t input_rate, std::uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0) throw setup_error(input_rate, output_rate, "rate is 0");
  const double ratio = double(output_rate) / double(input_rate);
  if (ratio > kMaxResampleRatio || ratio < 1.0 / kMaxResampleRatio) {
    throw setup_error(input_rate, output_rate, "ratio out of range");
  }
  const std::uint64_t g = std::gcd(input_rate, output_rate);
  // The smallest k that brings a chunk to at least 1024 input samples. From 44100 to 24000 Hz, g =
  // 300 and 44100 / g = 147, so k = 7 and a chunk is 1029 samples in and 560 out.
  const auto k = static_cast<std::uint64_t>(std::ceil(1024.0f / float(input_rate / g)));
  ResampleChunks chunks{std::size_t(k * input_rate / g), std::size_t(k * output_rate / g)};
  // Rates without a common factor make chunks as long as the rates: 44100 to 44101 Hz gives 44100
  // in and 44101 out.
  if (chunks.in > kMaxResampleChunk || chunks.out > kMaxResampleChunk) {
    throw setup_error(input_rate, output_rate, "chunks too large");
  }
  return chunks;
}

// soxr compensates its own filter delay, so the first chunks come out short and the flush at the
// end gives the rest; the output is cut (or zero-filled) to the exact chunked length.
std::vector<float> resample(std::span<const float> samples, std::uint32_t input_rate,
                            std::uint32_t output_rate) {
  StreamResampler resampler(input_rate, output_rate);
  std::vector<float> out;
  const ResampleChunks chunks = resample_chunks(input_rate, output_rate);
  out.reserve((samples.size() + chunks.in - 1) / chunks.in * chunks.out);
  resampler.push(samples, out);
  resampler.finish(out);
  return out;
}

struct StreamResampler::State {
  ResampleChunks chunks;
  Soxr soxr;
  std::size_t pushed = 0;
};

StreamResampler::StreamResampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : state_(std::make_unique<State>()) {
  // Comes first so that rates of 0 and extreme ratios are refused before soxr sees them.
  state_->chunks = resample_chunks(input_rate, output_rate);
  soxr_error_t err = nullptr;
  state_->soxr.reset(soxr_create(input_rate, output_rate, 1, &err, nullptr, nullptr, nullptr));
  if (err || !state_->soxr)
    throw AudioError(AudioError::Kind::ResamplerSetup, err ? err : "soxr_create");
}

StreamResampler::~StreamResampler() = default;

void StreamResampler::push(std::span<const float> samples, std::vector<float>& out) {
  // An empty span may have a null data pointer, which run would pass on as the end of the input.
  if (samples.empty()) return;
  run(state_->soxr.get(), samples.data(), samples.size(), out);
  state_->pushed += samples.size();
}

void StreamResampler::finish(std::vector<float>& out) {
  const ResampleChunks& chunks = state_->chunks;
  if (state_->pushed == 0) {
    out.clear();
    return;
  }
  const std::size_t chunk_count = (state_->pushed + chunks.in - 1) / chunks.in;
  // With chunks of 1029 in and 560 out, 2000 pushed samples count as 2 chunks: 58 zeros are added
  // and the output is 1120 samples.
  const std::vector<float> padding(chunk_count * chunks.in - state_->pushed, 0.0f);
  if (!padding.empty()) run(state_->soxr.get(), padding.data(), padding.size(), out);
  run(state_->soxr.get(), nullptr, 0, out);
  out.resize(chunk_count * chunks.out, 0.0f);
}

}  // namespace zorvi::audio
