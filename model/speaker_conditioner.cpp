/*
 * Turns voice samples into one conditioning sequence with a fixed number of speaker slots. encode
 * levels the loudness of the samples, runs them through the codec as one batch, projects the
 * latents and fills unused slots with the learnt padding; empty_source builds a sequence from that
 * padding alone. Both finish with add_sinusoidal_positions, whose positions run on across the
 * slots, and then convert to the requested type.
 */
#include "model/speaker_conditioner.h"

#include <cmath>
#include <string>

#include "base/error.h"

namespace zorvi {

namespace {

constexpr double kTargetStd = 0.08;
// Below a standard deviation of 1e-6 (far under 16-bit quantisation noise) a sample is silence:
// scaling it to 0.08 would blow rounding noise up into infinities or garbage.
constexpr double kSilentVariance = 1e-12;

ModelWeights speaker_view(const ModelWeights& vb) {
  return vb.pp("condition_provider").pp("conditioners").pp("speaker_wavs");
}

}  // namespace

// The projection reads its input width from compression_model_, not from codec, which has been
// moved from by then. This relies on compression_model_ being declared first in the class.
SpeakerWavsConditioner::SpeakerWavsConditioner(Yeno codec, int64_t dim, int64_t n_speakers,
                                               at::ScalarType dtype, const ModelWeights& vb)
    : compression_model_(std::move(codec)),
      learnt_padding_(speaker_view(vb).get({1, 1, dim}, "learnt_padding")),
      output_proj_(compression_model_.config().seanet.dimension, dim, false,
                   speaker_view(vb).pp("output_proj")),
      n_speakers_(n_speakers),
      dim_(dim),
      dtype_(dtype) {}

at::Tensor SpeakerWavsConditioner::encode(const std::vector<at::Tensor>& samples) const {
  if (samples.empty()) throw Error("empty speakers in encode");
  // Samples beyond n_speakers are ignored without an error.
  const size_t k = std::min(samples.size(), static_cast<size_t>(n_speakers_));
  std::vector<at::Tensor> normalised;
  normalised.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    const at::Tensor x = samples[i].to(at::kFloat);
    const at::Tensor m = x.mean();
    const at::Tensor v = (x - m).pow(2).mean();
    const double variance = v.item<double>();
    // A NaN compares false with any limit, so finiteness needs its own test.
    if (!std::isfinite(variance) || variance < kSilentVariance) {
      throw Error("voice sample " + std::to_string(i) +
                  (std::isfinite(variance) ? " is silent" : " holds non-finite values"));
    }
    // Only the scale changes, the mean is not removed: a deviation of 0.2 is multiplied by 0.4.
    normalised.push_back(x * kTargetStd / at::sqrt(v));
  }
  const at::Tensor joined = at::cat(normalised, 0);

  // The reset goes to a local codec object, as the member is const in this method.
  Yeno codec = compression_model_;
  codec.reset_state();
  const at::Tensor latent = codec.encode_latent(joined);               // (k, channels, T)
  at::Tensor speakers = output_proj_.forward(latent.transpose(1, 2));  // (k, T, dim)
  const int64_t t = speakers.size(1);
  if (static_cast<int64_t>(k) < n_speakers_) {
    // The padding repeats over t positions to match a real speaker. With 2 voices, 5 slots and t =
    // 125, positions 0 to 249 hold voices and 250 to 624 padding.
    const at::Tensor padding = at::zeros({1, t, dim_}, speakers.options()) + learnt_padding_;
    std::vector<at::Tensor> parts{speakers};
    for (int64_t i = static_cast<int64_t>(k); i < n_speakers_; ++i) parts.push_back(padding);
    speakers = at::cat(parts, 0);
  }
  const at::Tensor source =
      add_sinusoidal_positions(speakers.reshape({1, n_speakers_ * t, dim_})).to(dtype_);
  // Checked after the conversion, because a narrower type can turn a large finite value into
  // infinity.
  if (!at::isfinite(source).all().item<bool>()) throw Error("voice source is not finite");
  return source;
}

at::Tensor SpeakerWavsConditioner::empty_source() const {
  const at::Tensor padding =
      learnt_padding_.expand({1, n_speakers_ * kEmptySourceFramesPerSpeaker, dim_});
  return add_sinusoidal_positions(padding).to(dtype_);
}

at::Tensor add_sinusoidal_positions(const at::Tensor& x) {
  if (x.dim() != 3) {
    throw Error("sinusoidal positions need (batch, time, channels), got " +
                shape_string(x.sizes()));
  }
  const int64_t time = x.size(1);
  // Cosines and sines fill half the channels each, so the channel count must be even.
  const int64_t half = x.size(2) / 2;
  const auto f32 = at::TensorOptions().dtype(at::kFloat).device(x.device());
  const at::Tensor positions = at::arange(time, f32).view({time, 1});
  std::vector<float> freqs(static_cast<size_t>(half));
  for (int64_t i = 0; i < half; ++i) {
    // With 512 channels, the frequencies fall from 1 at i = 0 to 1/10000 at i = 255.
    freqs[static_cast<size_t>(i)] =
        1.0f / std::pow(10000.0f, static_cast<float>(i) / static_cast<float>(half - 1));
  }
  const at::Tensor f = at::tensor(freqs, at::kFloat).to(x.device()).view({1, half});
  const at::Tensor angles = positions * f;
  const at::Tensor embedding = at::cat({at::cos(angles), at::sin(angles)}, -1);
  return (x.to(at::kFloat) + embedding).to(x.scalar_type());
}

}  // namespace zorvi
