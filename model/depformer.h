#pragma once
// The depth transformer: one small streaming transformer per generated audio codebook (a slice).
// Slice k embeds the token chosen for codebook k - 1 (slice 0 the step's text token), adds a
// projection of the main model's hidden state, attends to what the earlier slices of this step
// processed (their caches are handed down the chain) and draws the token of codebook k.
//
// Weights under "depformer.{k}": "transformer.…", "emb.weight" (and "emb.low_rank.weight" with
// low-rank embeddings), "linear_in.weight" (d_dep, d_model), "linear_out.weight"
// (audio_vocab - 1, d_dep): the pad token audio_vocab - 1 is never drawn.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "model/config.h"
#include "model/lm_generation_model.h"
#include "model/sampler.h"
#include "model/transformer.h"
#include "model/weights.h"

namespace zorvi {

class DepFormer {
 public:
  DepFormer(uint64_t text_in_vocab_size, uint64_t audio_vocab_size, int64_t d_model,
            const DepFormerConfig& cfg, const ModelWeights& vb);

  // h: the step's hidden state (1, 1, d_model). One sampled token per slice; forcing only changes
  // what the next slice embeds, never the returned tokens. Nothing carries over between calls.
  std::vector<uint32_t> sample(const at::Tensor& h, std::optional<uint32_t> text_token,
                               const AcousticDelayForcing& forcing, TokenSampler& sampler);
  // h: (2, 1, d_model), conditioned row first; logits mixed as alpha * l0 - (alpha - 1) * l1.
  std::vector<uint32_t> sample_cfg(const at::Tensor& h, double alpha,
                                   std::optional<uint32_t> text_token,
                                   const AcousticDelayForcing& forcing, TokenSampler& sampler);

  size_t num_slices() const { return slices_.size(); }

 private:
  struct Slice {
    Slice(const TransformerConfig& cfg, int64_t rows, int64_t d_model,
          std::optional<int64_t> low_rank, int64_t audio_vocab_size, const ModelWeights& vb);
    StreamingTransformer transformer;
    ModelEmbedding emb;
    ModelLinear linear_in;
    ModelLinear linear_out;
  };

  std::vector<uint32_t> run(const at::Tensor& h, std::optional<double> alpha,
                            std::optional<uint32_t> text_token, const AcousticDelayForcing& forcing,
                            TokenSampler& sampler);

  std::vector<Slice> slices_;
};

}  // namespace zorvi
