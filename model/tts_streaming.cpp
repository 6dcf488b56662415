/*
 * Drives a language model one step at a time and records its text and audio tokens in two grids.
 * Each step gathers earlier audio tokens as input, runs the model, settles the text token, and
 * only then samples the audio, which depends on that token. Codebooks after the first are stored
 * acoustic_delay rows further back, so a row fills up over several steps. step_idx_ moves on only
 * once both grids are written, and completed_audio_tokens and replace_previous_text_token work
 * relative to it.
 */
#include "model/tts_streaming.h"

#include <string>

#include "base/error.h"

namespace zorvi {

// The initialisers read lm_ because the parameter lm is already moved from; this relies on lm_
// being declared first. The audio pad is the last id of the vocabulary: a size of 2049 gives 2048.
TtsStreamingState::TtsStreamingState(std::unique_ptr<GenerationModel> lm,
                                     std::optional<at::Tensor> cross_source, size_t max_steps,
                                     TokenSampler audio_sampler, TokenSampler text_sampler,
                                     std::optional<double> cfg_alpha,
                                     const TtsGenerationConfig& config)
    : lm_(std::move(lm)),
      cross_source_(std::move(cross_source)),
      audio_sampler_(std::move(audio_sampler)),
      text_sampler_(std::move(text_sampler)),
      cfg_alpha_(cfg_alpha),
      config_(config),
      generated_codebooks_(lm_->num_slices().value_or(0)),
      audio_pad_(static_cast<uint32_t>(lm_->audio_vocab_size() - 1)),
      audio_tokens_(max_steps + config.acoustic_delay, generated_codebooks_),
      text_tokens_(max_steps + config.acoustic_delay, UNGENERATED) {
  // Slice 0 follows the sampled token; later slices embed the pad until the delay has passed.
  acoustic_delay_forcing_.assign(generated_codebooks_, audio_pad_);
  // An empty entry leaves slice 0 unforced; the guard covers a model without generated codebooks.
  if (!acoustic_delay_forcing_.empty()) acoustic_delay_forcing_[0] = std::nullopt;
}

uint32_t TtsStreamingState::step(uint32_t prev_text_token, TtsTextChoice choice,
                                 const Condition* condition) {
  const size_t s = step_idx_;
  const size_t a = config_.acoustic_delay;
  const size_t d = config_.text_audio_delay_in_tokens;
  const size_t k_count = generated_codebooks_;
  // Guidance runs two rows with the same tokens, combined again after the forward pass.
  const int64_t batch = cfg_alpha_ ? 2 : 1;
  // Checked before the model runs, so a refused call does not advance it.
  if (s >= text_tokens_.size()) throw Error("max step-idx reached");
  if (prev_text_token >= lm_->text_in_vocab_size()) {
    throw Error("text token " + std::to_string(prev_text_token) +
                " out of range for a vocabulary of " + std::to_string(lm_->text_in_vocab_size()));
  }

  const at::Device device = lm_->device();
  std::vector<std::optional<at::Tensor>> inputs;
  inputs.reserve(k_count);
  for (size_t k = 0; k < k_count; ++k) {
    // Codebook 0 runs D steps behind the text, the others a further A steps behind.
    const size_t lag = k == 0 ? 0 : a;
    std::optional<uint32_t> token;
    // With a = 2 and d = 3, codebook 0 gets the pad at step 0, no token at steps 1 to 3 and stored
    // tokens from step 4; the others get the pad up to step 2, nothing at 3 to 5 and stored tokens
    // from 6.
    if (s <= lag) {
      token = audio_pad_;
    } else if (s > lag + d) {
      // This is the row the previous step wrote for this codebook: at step 6 with a = 2, row 5 for
      // codebook 0 and row 3 for the others.
      token = audio_tokens_.at(s - lag - 1, k);
      if (*token == UNGENERATED) throw Error("internal error, ungenerated " + std::to_string(s));
    }
    inputs.emplace_back(token ? std::optional<at::Tensor>(token_column(*token, batch, device))
                              : std::nullopt);
  }

  at::Tensor text = token_column(prev_text_token, batch, device);
  LmOutput out = cross_source_
                     ? lm_->forward_cross(std::move(text), std::move(inputs), *cross_source_,
                                          condition, nullptr)
                     : lm_->forward(std::move(text), std::move(inputs), condition, nullptr);
  at::Tensor logits;
  if (cfg_alpha_) {
    if (out.logits.size(0) != 2) {
      throw Error("unexpected batch size " + std::to_string(out.logits.size(0)));
    }
    const double alpha = *cfg_alpha_;
    // Pushes the first row's logits away from the second's: alpha 1 returns the first unchanged,
    // and alpha 2 turns 3 and 1 into 5.
    logits = out.logits[0][0] * alpha - out.logits[1][0] * (alpha - 1.0);
  } else {
    logits = out.logits[0][0];
  }

  uint32_t t = 0;
  switch (choice.kind) {
    case TtsTextChoice::Kind::Given:
      t = choice.token;
      break;
    case TtsTextChoice::Kind::Pad:
      t = config_.text_pad_token;
      break;
    case TtsTextChoice::Kind::Sample:
      // The comparison is strict: with a limit of 2, three pads in a row pass and the next Sample
      // step gives the end token without sampling.
      if (consecutive_pads_ > config_.max_consecutive_pads) {
        t = config_.text_eop_token;
      } else {
        t = text_sampler_.sample(logits);
        // The sampler only decides between waiting and moving on, so any token other than the pad
        // becomes text_eop_token.
        if (t != config_.text_pad_token) t = config_.text_eop_token;
      }
      break;
  }
  // Given and requested pads count too, not just sampled ones.
  consecutive_pads_ = t == config_.text_pad_token ? consecutive_pads_ + 1 : 0;
  text_tokens_[s] = t;

  if (s >= d) {
    static const AcousticDelayForcing kNoForcing;
    // During the first a steps the later codebooks have no row of their own yet, so they are
    // forced to the pad.
    const AcousticDelayForcing& forcing = s < a ? acoustic_delay_forcing_ : kNoForcing;
    const auto sampled =
        cfg_alpha_ ? lm_->sample_audio_cfg(out.hidden, *cfg_alpha_, t, forcing, audio_sampler_)
                   : lm_->sample_audio(out.hidden, t, forcing, audio_sampler_);
    // Checked before the first write, so a short result leaves the audio grid untouched.
    if (sampled && sampled->size() < k_count) {
      throw Error("depth transformer gave " + std::to_string(sampled->size()) + " tokens for " +
                  std::to_string(k_count) + " codebooks");
    }
    for (size_t k = 0; k < k_count; ++k) {
      // With a = 2, step 5 writes codebook 0 to row 5 and the others to row 3; up to step a the
      // others all land on row 0.
      const size_t row = k == 0 ? s : (s > a ? s - a : 0);
      audio_tokens_.set_once(row, k, sampled ? (*sampled)[k] : audio_pad_);
    }
  } else {
    for (size_t k = 0; k < k_count; ++k) {
      audio_tokens_.set_once(k == 0 ? s : (s > a ? s - a : 0), k, audio_pad_);
    }
  }

  step_idx_ = s + 1;
  // The step that fills the last slot throws after storing its tokens: with 10 slots, nine calls
  // return.
  if (step_idx_ >= text_tokens_.size()) throw Error("max step-idx reached");
  return t;
}

std::optional<std::vector<uint32_t>> TtsStreamingState::completed_audio_tokens() const {
  return completed_row(audio_tokens_, step_idx_, config_.acoustic_delay, audio_pad_);
}

// Changes only the recorded text; the pad count and the model's state stay, and the next step
// takes its input from prev_text_token.
void TtsStreamingState::replace_previous_text_token(uint32_t token) {
  if (step_idx_ == 0) throw Error("cannot overwrite first token");
  if (token == UNGENERATED) throw Error("cannot overwrite with UNGENERATED");
  text_tokens_[step_idx_ - 1] = token;
}

}  // namespace zorvi
