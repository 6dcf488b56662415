#pragma once
// The multi-stream speech language model: one text stream and one stream per audio codebook,
// advancing one position per 80 ms frame. A step sums the embeddings of the step's tokens (and a
// condition), runs the main causal transformer and returns the next text token's logits with the
// normalised hidden state, from which the depth transformer draws the step's audio tokens.
//
// Weights, relative to the model's view:
//   depformer.{k}.…                   depth transformer (when configured)
//   text_emb.weight                   (text_in_vocab_size, d_model)
//   out_norm.…                        norm of the main transformer's kind
//   text_linear.weight                (text_out_vocab_size, d_model)
//   transformer.…                     main transformer
//   emb.{i}.weight                    (audio_vocab_size, d_model), one per audio input
//   condition_provider.…              conditioners (when configured)
//   extra_heads.{j}.weight            (dim, d_model) (when configured)

#include <ATen/ATen.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "model/batched_transformer.h"
#include "model/conditioners.h"
#include "model/config.h"
#include "model/depformer.h"
#include "model/layers.h"
#include "model/lm_generation_model.h"
#include "model/transformer.h"
#include "model/weights.h"

namespace zorvi {

class MultistreamLm : public GenerationModel {
 public:
  // With a StreamingTransformer: every slot of a step advances together.
  MultistreamLm(const LmConfig& cfg, const ModelWeights& vb);
  // With a BatchedTransformer of `batch_size` slots that pause and restart on their own.
  static MultistreamLm new_batched(int64_t batch_size, const LmConfig& cfg, const ModelWeights& vb);

  // A copy shares every weight and has its own streaming state (empty caches).
  MultistreamLm(const MultistreamLm&) = default;
  MultistreamLm& operator=(const MultistreamLm&) = default;
  MultistreamLm(MultistreamLm&&) = default;
  MultistreamLm& operator=(MultistreamLm&&) = default;

  LmOutput forward(std::optional<at::Tensor> text, std::vector<std::optional<at::Tensor>> audio,
                   const Condition* condition, const StreamMask* mask) override;
  LmOutput forward_cross(std::optional<at::Tensor> text,
                         std::vector<std::optional<at::Tensor>> audio,
                         const at::Tensor& cross_source, const Condition* condition,
                         const StreamMask* mask) override;
  std::vector<at::Tensor> run_extra_heads(const at::Tensor& hidden) override;
  std::optional<std::vector<uint32_t>> sample_audio(const at::Tensor& hidden,
                                                    std::optional<uint32_t> text_token,
                                                    const AcousticDelayForcing& forcing,
                                                    TokenSampler& sampler) override;
  std::optional<std::vector<uint32_t>> sample_audio_cfg(const at::Tensor& hidden, double alpha,
                                                        std::optional<uint32_t> text_token,
                                                        const AcousticDelayForcing& forcing,
                                                        TokenSampler& sampler) override;
  void reset_state() override;
  void reset_batch_idx(int64_t batch_idx, int64_t batch_size) override;

  uint64_t audio_vocab_size() const override { return audio_vocab_size_; }
  uint64_t text_in_vocab_size() const override { return text_in_vocab_size_; }
  size_t num_audio_inputs() const override { return audio_embs_.size(); }
  std::optional<size_t> num_slices() const override;
  size_t num_extra_heads() const override { return extra_heads_.size(); }
  at::Device device() const override { return text_emb_.table().device(); }
  at::ScalarType dtype() const override { return dtype_; }

  const ConditionProvider* condition_provider() const { return condition_provider_.get(); }
  bool is_batched() const { return std::holds_alternative<BatchedTransformer>(transformer_); }

 private:
  using MainTransformer = std::variant<StreamingTransformer, BatchedTransformer>;
  MultistreamLm(const LmConfig& cfg, const ModelWeights& vb, std::optional<int64_t> batch_size);

  at::Tensor embed_inputs(const std::optional<at::Tensor>& text,
                          const std::vector<std::optional<at::Tensor>>& audio,
                          const Condition* condition, int64_t batch_without_text);

  std::optional<DepFormer> depformer_;
  ModelEmbedding text_emb_;
  Norm out_norm_;
  ModelLinear text_linear_;
  MainTransformer transformer_;
  std::vector<ModelEmbedding> audio_embs_;
  // Read-only after construction, so copies share it.
  std::shared_ptr<const ConditionProvider> condition_provider_;
  std::vector<ModelLinear> extra_heads_;
  uint64_t audio_vocab_size_;
  uint64_t text_in_vocab_size_;
  at::ScalarType dtype_;
};

}  // namespace zorvi
