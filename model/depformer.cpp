#include "model/depformer.h"

#include <iostream>
#include <string>

#include "base/error.h"
#include "model/lm_verbose.h"

namespace zorvi {

DepFormer::Slice::Slice(const TransformerConfig& cfg, int64_t rows, int64_t d_model,
                        std::optional<int64_t> low_rank, int64_t audio_vocab_size,
                        const ModelWeights& vb)
    : transformer(cfg, vb.pp("transformer")),
      emb(rows, static_cast<int64_t>(cfg.d_model), low_rank, vb.pp("emb")),
      linear_in(d_model, static_cast<int64_t>(cfg.d_model), false, vb.pp("linear_in")),
      linear_out(static_cast<int64_t>(cfg.d_model), audio_vocab_size - 1, false,
                 vb.pp("linear_out")) {}

DepFormer::DepFormer(uint64_t text_in_vocab_size, uint64_t audio_vocab_size, int64_t d_model,
                     const DepFormerConfig& cfg, const ModelWeights& vb) {
  const std::optional<int64_t> low_rank =
      cfg.low_rank_embeddings
          ? std::optional<int64_t>(static_cast<int64_t>(*cfg.low_rank_embeddings))
          : std::nullopt;
  slices_.reserve(cfg.num_slices);
  for (uint64_t k = 0; k < cfg.num_slices; ++k) {
    const auto rows = static_cast<int64_t>(k == 0 ? text_in_vocab_size : audio_vocab_size);
    slices_.emplace_back(cfg.transformer, rows, d_model, low_rank,
                         static_cast<int64_t>(audio_vocab_size), vb.pp(k));
  }
}

std::vector<uint32_t> DepFormer::sample(const at::Tensor& h, std::optional<uint32_t> text_token,
                                        const AcousticDelayForcing& forcing,
                                        TokenSampler& sampler) {
  return run(h, std::nullopt, text_token, forcing, sampler);
}

std::vector<uint32_t> DepFormer::sample_cfg(const at::Tensor& h, double alpha,
                                            std::optional<uint32_t> text_token,
                                            const AcousticDelayForcing& forcing,
                                            TokenSampler& sampler) {
  return run(h, alpha, text_token, forcing, sampler);
}

// Per step: num_slices one-position passes of the slice transformers; only the mixed logits
// vector of each slice comes to the host, for the sampler.
std::vector<uint32_t> DepFormer::run(const at::Tensor& h, std::optional<double> alpha,
                                     std::optional<uint32_t> text_token,
                                     const AcousticDelayForcing& forcing, TokenSampler& sampler) {
  const int64_t expected_batch = alpha ? 2 : 1;
  std::vector<uint32_t> tokens;
  tokens.reserve(slices_.size());
  std::optional<uint32_t> prev = text_token;
  for (size_t k = 0; k < slices_.size(); ++k) {
    Slice& slice = slices_[k];
    if (k == 0) {
      slice.transformer.reset_state();
    } else {
      slice.transformer.copy_state(slices_[k - 1].transformer);
    }
    at::Tensor x = slice.linear_in.forward(h);
    if (prev) {
      // Checked here so a bad forced or text token is an error, never an out-of-range read.
      if (*prev >= static_cast<uint64_t>(slice.emb.rows())) {
        throw Error("token " + std::to_string(*prev) + " out of range for depth slice " +
                    std::to_string(k) + " with " + std::to_string(slice.emb.rows()) + " rows");
      }
      // The product's output is a tensor of its own (one row per batch entry), so the row goes
      // in in place; it is taken from the host id, without an id tensor (eight slices a step).
      x.add_(slice.emb.row(static_cast<int64_t>(*prev)));
    }
    const at::Tensor y = slice.transformer.forward(x);
    const at::Tensor logits = slice.linear_out.forward(y);
    if (logits.size(0) != expected_batch) {
      throw Error("unexpected batch size " + std::to_string(logits.size(0)));
    }
    at::Tensor l = logits[0][0];
    if (alpha) l = l * *alpha - logits[1][0] * (*alpha - 1.0);
    const uint32_t t = sampler.sample(l);
    if (verbose_enabled()) std::cout << "sampled " << t << " logits " << k << ":\n" << l << "\n";
    tokens.push_back(t);
    prev = (k < forcing.size() && forcing[k]) ? forcing[k] : std::optional<uint32_t>(t);
  }
  return tokens;
}

}  // namespace zorvi
