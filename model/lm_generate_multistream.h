#pragma once
// Conversation generation: each 80 ms frame takes the user's audio codes, feeds the model the
// delayed codes of both streams (its own speech, then the user's) with the previous text token,
// and returns the next text token while recording the model's next audio codes.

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

class MultistreamState {
 public:
  // Grid of max_steps + acoustic_delay rows by generated + input codebooks. Cannot fail.
  MultistreamState(std::unique_ptr<GenerationModel> lm, size_t max_steps,
                   TokenSampler audio_sampler, TokenSampler text_sampler,
                   const LmGenerationConfig& config);
  // Takes the session's copy of the module's model.
  MultistreamState(MultistreamLm lm, size_t max_steps, TokenSampler audio_sampler,
                   TokenSampler text_sampler, const LmGenerationConfig& config)
      : MultistreamState(std::make_unique<MultistreamLm>(std::move(lm)), max_steps,
                         std::move(audio_sampler), std::move(text_sampler), config) {}

  // The text token of this step. `audio` holds at most input_audio_codebooks codes of the user's
  // frame, each below audio_vocab_size.
  uint32_t step(uint32_t prev_text_token, const std::vector<uint32_t>& audio,
                const Condition* condition);

  // The row the last step completed, both streams (generated codebooks first), or nothing.
  std::optional<std::vector<uint32_t>> completed_audio_tokens() const;

  const LmGenerationConfig& config() const { return config_; }
  size_t step_idx() const { return step_idx_; }
  const TokenGrid& audio_tokens() const { return audio_tokens_; }

 private:
  std::unique_ptr<GenerationModel> lm_;
  TokenSampler audio_sampler_;
  TokenSampler text_sampler_;
  LmGenerationConfig config_;
  AcousticDelayForcing acoustic_delay_forcing_;
  TokenGrid audio_tokens_;
  size_t step_idx_ = 0;
};

}  // namespace zorvi
