#pragma once
// What the generation states need of the speech language model. `MultistreamLm` implements it;
// tests put a recording fake behind the states to check their delay and forcing tables.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "model/conditioners.h"
#include "model/sampler.h"

namespace zorvi {

class StreamMask;

// All 32 bits set: a grid cell no step has written yet.
inline constexpr uint32_t UNGENERATED = 0xFFFFFFFFu;

// One optional audio token per depth-transformer slice; entry k, when present, replaces the
// token sampled for codebook k as the input of slice k + 1.
using AcousticDelayForcing = std::vector<std::optional<uint32_t>>;

// Text logits (batch, time, text_out_vocab) and the normalised hidden state (batch, time, d_model).
struct LmOutput {
  at::Tensor logits;
  at::Tensor hidden;
};

class GenerationModel {
 public:
  virtual ~GenerationModel() = default;

  // Ids are integer tensors of shape (batch, time); an absent audio entry adds nothing. A null
  // mask means every slot takes part.
  virtual LmOutput forward(std::optional<at::Tensor> text,
                           std::vector<std::optional<at::Tensor>> audio, const Condition* condition,
                           const StreamMask* mask) = 0;
  virtual LmOutput forward_cross(std::optional<at::Tensor> text,
                                 std::vector<std::optional<at::Tensor>> audio,
                                 const at::Tensor& cross_source, const Condition* condition,
                                 const StreamMask* mask) = 0;
  virtual std::vector<at::Tensor> run_extra_heads(const at::Tensor& hidden) = 0;
  // One token per depth-transformer slice, or nothing when the model has no depth transformer.
  virtual std::optional<std::vector<uint32_t>> sample_audio(const at::Tensor& hidden,
                                                            std::optional<uint32_t> text_token,
                                                            const AcousticDelayForcing& forcing,
                                                            TokenSampler& sampler) = 0;
  virtual std::optional<std::vector<uint32_t>> sample_audio_cfg(const at::Tensor& hidden,
                                                                double alpha,
                                                                std::optional<uint32_t> text_token,
                                                                const AcousticDelayForcing& forcing,
                                                                TokenSampler& sampler) = 0;

  // The main transformer's streaming state, whole or one slot.
  virtual void reset_state() = 0;
  virtual void reset_batch_idx(int64_t batch_idx, int64_t batch_size) = 0;

  virtual uint64_t audio_vocab_size() const = 0;
  virtual uint64_t text_in_vocab_size() const = 0;
  virtual size_t num_audio_inputs() const = 0;
  // Generated audio codebooks (depth-transformer slices), or nothing without a depth transformer.
  virtual std::optional<size_t> num_slices() const = 0;
  virtual size_t num_extra_heads() const = 0;
  virtual at::Device device() const = 0;
  virtual at::ScalarType dtype() const = 0;
};

}  // namespace zorvi
