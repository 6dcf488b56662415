#pragma once
// The voice conditioner: a few seconds of recorded speech become the cross-attention source the
// text-to-speech model attends to. Each sample is brought to a standard deviation of 0.08,
// encoded to the codec's continuous latent, projected to the conditioning width; absent speakers
// are filled with a learnt padding; speakers are laid one after another along the positions and a
// sinusoidal position embedding is added.
//
// Weights (full names, read as f32):
//   condition_provider.conditioners.speaker_wavs.learnt_padding      (1, 1, dim)
//   condition_provider.conditioners.speaker_wavs.output_proj.weight  (dim, latent channels)

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "model/weights.h"
#include "model/yeno.h"

namespace zorvi {

// Positions of the no-voice source per speaker slot (10 s of latent frames).
inline constexpr int64_t kEmptySourceFramesPerSpeaker = 125;

class SpeakerWavsConditioner {
 public:
  SpeakerWavsConditioner(Yeno codec, int64_t dim, int64_t n_speakers, at::ScalarType dtype,
                         const ModelWeights& vb);

  // Samples: f32 (1, 1, n) at the codec's rate, all of one length; at most n_speakers are used.
  // A silent sample (zero variance) or one holding NaN or infinity is refused: it would make the
  // whole source non-finite. Result: (1, n_speakers * T, dim) in `dtype`.
  at::Tensor encode(const std::vector<at::Tensor>& samples) const;

  // The source that means no voice: (1, n_speakers * 125, dim) in `dtype`.
  at::Tensor empty_source() const;

  int64_t dim() const { return dim_; }
  int64_t n_speakers() const { return n_speakers_; }

 private:
  Yeno compression_model_;
  at::Tensor learnt_padding_;
  ModelLinear output_proj_;
  int64_t n_speakers_;
  int64_t dim_;
  at::ScalarType dtype_;
};

// x (batch, time, channels) plus cosines then sines of position * 1/10000^(i/(half-1)), computed in
// f32 and returned in x's element type.
at::Tensor add_sinusoidal_positions(const at::Tensor& x);

}  // namespace zorvi
