#pragma once
// Text-to-speech generation: text tokens given word by word become audio codes frame by frame.
// The caller says per step whether the text token is given, a pad, or left to the model.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/config.h"
#include "model/lm.h"
#include "model/lm_generation_model.h"
#include "model/lm_token_grid.h"
#include "model/sampler.h"

namespace zorvi {

struct TtsTextChoice {
  enum class Kind { Given = 0, Pad = 1, Sample = 2 };
  Kind kind = Kind::Sample;
  uint32_t token = 0;  // the token of Given

  static TtsTextChoice given(uint32_t token) { return {Kind::Given, token}; }
  static TtsTextChoice pad() { return {Kind::Pad, 0}; }
  static TtsTextChoice sample() { return {Kind::Sample, 0}; }
};

class TtsStreamingState {
 public:
  // `cross_source` has batch 2 (voice, then no voice) when `cfg_alpha` is set, else batch 1.
  // Grids of max_steps + acoustic_delay rows. Cannot fail.
  TtsStreamingState(std::unique_ptr<GenerationModel> lm, std::optional<at::Tensor> cross_source,
                    size_t max_steps, TokenSampler audio_sampler, TokenSampler text_sampler,
                    std::optional<double> cfg_alpha, const TtsGenerationConfig& config);
  // Takes the synthesis's copy of the module's model.
  TtsStreamingState(MultistreamLm lm, std::optional<at::Tensor> cross_source, size_t max_steps,
                    TokenSampler audio_sampler, TokenSampler text_sampler,
                    std::optional<double> cfg_alpha, const TtsGenerationConfig& config)
      : TtsStreamingState(std::make_unique<MultistreamLm>(std::move(lm)), std::move(cross_source),
                          max_steps, std::move(audio_sampler), std::move(text_sampler), cfg_alpha,
                          config) {}

  // `prev_text_token` is the model's text input for this step; returns this step's text token.
  uint32_t step(uint32_t prev_text_token, TtsTextChoice choice, const Condition* condition);

  // The codes of the row the last step completed, or nothing.
  std::optional<std::vector<uint32_t>> completed_audio_tokens() const;

  void replace_previous_text_token(uint32_t token);

  // Audio codebooks the depth transformer generates; 0 without one.
  size_t generated_codebooks() const { return generated_codebooks_; }

  const TtsGenerationConfig& config() const { return config_; }
  size_t step_idx() const { return step_idx_; }
  size_t consecutive_pads() const { return consecutive_pads_; }
  const TokenGrid& audio_tokens() const { return audio_tokens_; }
  const std::vector<uint32_t>& text_tokens() const { return text_tokens_; }

 private:
  std::unique_ptr<GenerationModel> lm_;
  std::optional<at::Tensor> cross_source_;
  TokenSampler audio_sampler_;
  TokenSampler text_sampler_;
  std::optional<double> cfg_alpha_;
  TtsGenerationConfig config_;
  size_t generated_codebooks_;
  uint32_t audio_pad_;
  AcousticDelayForcing acoustic_delay_forcing_;
  TokenGrid audio_tokens_;
  std::vector<uint32_t> text_tokens_;
  size_t consecutive_pads_ = 0;
  size_t step_idx_ = 0;
};

}  // namespace zorvi
