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

// Feeds `samples` (nullptr: end of input) and appends what comes out to `out` until it is full
// or the resampler has nothing more to give for this input.
void run(soxr_t soxr, const float* samples, std::size_t count, std::vector<float>& out,
         std::size_t& written) {
  std::size_t fed = 0;
  while (written < out.size()) {
    std::size_t in_done = 0, out_done = 0;
    soxr_error_t err = soxr_process(soxr, samples ? samples + fed : nullptr, count - fed, &in_done,
                                    out.data() + written, out.size() - written, &out_done);
    if (err) throw AudioError(AudioError::Kind::Resampling, err);
    fed += in_done;
    written += out_done;
    const bool input_left = samples && fed < count;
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
  const auto k = static_cast<std::uint64_t>(std::ceil(1024.0f / float(input_rate / g)));
  ResampleChunks chunks{std::size_t(k * input_rate / g), std::size_t(k * output_rate / g)};
  if (chunks.in > kMaxResampleChunk || chunks.out > kMaxResampleChunk) {
    throw setup_error(input_rate, output_rate, "chunks too large");
  }
  return chunks;
}

// soxr compensates its own filter delay, so the first chunks come out short and the flush at the
// end gives the rest; the output is cut (or zero-filled) to the exact chunked length.
std::vector<float> resample(std::span<const float> samples, std::uint32_t input_rate,
                            std::uint32_t output_rate) {
  const ResampleChunks chunks = resample_chunks(input_rate, output_rate);
  if (samples.empty()) return {};

  soxr_error_t err = nullptr;
  Soxr soxr(soxr_create(input_rate, output_rate, 1, &err, nullptr, nullptr, nullptr));
  if (err || !soxr) throw AudioError(AudioError::Kind::ResamplerSetup, err ? err : "soxr_create");

  const std::size_t chunk_count = (samples.size() + chunks.in - 1) / chunks.in;
  std::vector<float> out(chunk_count * chunks.out, 0.0f);
  std::size_t written = 0;

  const std::size_t whole = (chunk_count - 1) * chunks.in;
  run(soxr.get(), samples.data(), whole, out, written);
  std::vector<float> last(chunks.in, 0.0f);
  std::copy(samples.begin() + std::ptrdiff_t(whole), samples.end(), last.begin());
  run(soxr.get(), last.data(), last.size(), out, written);
  run(soxr.get(), nullptr, 0, out, written);
  return out;
}

}  // namespace zorvi::audio
