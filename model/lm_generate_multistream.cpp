/*
 * Drives a GenerationModel one frame at a time, keeping a table of audio tokens with one row per
 * frame and one column per codebook. Generated codebooks fill the first columns and the input ones
 * follow. A step stores the incoming codes, gathers delayed tokens from earlier rows, runs the
 * model, samples text and then audio, and writes the audio back for later steps to read. Steps
 * must run in order, since each depends on rows written before it.
 */
#include "model/lm_generate_multistream.h"

#include <string>

#include "base/error.h"

namespace zorvi {

namespace {

AcousticDelayForcing two_stream_forcing(uint32_t pad) {
  // Two streams of 8 codebooks: each stream's first codebook follows the sampled token, the
  // others embed the pad while the acoustic delay has not yet passed.
  AcousticDelayForcing forcing(16, pad);
  forcing[0] = std::nullopt;
  forcing[8] = std::nullopt;
  return forcing;
}

}  // namespace

MultistreamState::MultistreamState(std::unique_ptr<GenerationModel> lm, size_t max_steps,
                                   TokenSampler audio_sampler, TokenSampler text_sampler,
                                   const LmGenerationConfig& config)
    : lm_(std::move(lm)),
      audio_sampler_(std::move(audio_sampler)),
      text_sampler_(std::move(text_sampler)),
      config_(config),
      acoustic_delay_forcing_(
          two_stream_forcing(static_cast<uint32_t>(config.audio_vocab_size - 1))),
      audio_tokens_(max_steps + config.acoustic_delay,
                    config.generated_audio_codebooks + config.input_audio_codebooks) {}

uint32_t MultistreamState::step(uint32_t prev_text_token, const std::vector<uint32_t>& audio,
                                const Condition* condition) {
  const size_t s = step_idx_;
  const size_t g = config_.generated_audio_codebooks;
  const size_t in = config_.input_audio_codebooks;
  const size_t a = config_.acoustic_delay;
  const auto pad = static_cast<uint32_t>(config_.audio_vocab_size - 1);
  // These checks precede the first write, so a rejected call leaves the table, the model and the
  // step counter as they were.
  if (s >= audio_tokens_.rows()) throw Error("max step-idx reached");
  if (audio.size() > in) {
    throw Error("got " + std::to_string(audio.size()) + " audio codes for " + std::to_string(in) +
                " input codebooks");
  }
  for (uint32_t code : audio) {
    if (code >= config_.audio_vocab_size) {
      throw Error("audio code " + std::to_string(code) + " out of range for a vocabulary of " +
                  std::to_string(config_.audio_vocab_size));
    }
  }
  if (prev_text_token >= lm_->text_in_vocab_size()) {
    throw Error("text token " + std::to_string(prev_text_token) +
                " out of range for a vocabulary of " + std::to_string(lm_->text_in_vocab_size()));
  }

  // Reads below reach row s - 1 at the latest, so these codes are first fed to the model at step s
  // + 1.
  for (size_t i = 0; i < audio.size(); ++i) audio_tokens_.set(s, g + i, audio[i]);

  const at::Device device = lm_->device();
  std::vector<std::optional<at::Tensor>> inputs;
  inputs.reserve(g + in);
  for (size_t c = 0; c < g + in; ++c) {
    uint32_t token = pad;
    // The first codebook of each group lags one step, the others a further a steps. With a = 2,
    // step 5 reads row 4 for columns 0 and g and row 2 for the rest; steps too early to have such
    // a row feed the pad.
    if (c == 0 || c == g) {
      if (s > 0) token = audio_tokens_.at(s - 1, c);
    } else if (s > a) {
      token = audio_tokens_.at(s - a - 1, c);
    }
    // Stops before the model runs, so its streaming state has not advanced.
    if (token == UNGENERATED) {
      throw Error("internal error, ungenerated " + std::to_string(s) + " " + std::to_string(c));
    }
    inputs.emplace_back(token_column(token, 1, device));
  }

  LmOutput out =
      lm_->forward(token_column(prev_text_token, 1, device), std::move(inputs), condition, nullptr);
  // Batch row 0, position 0. Text is drawn first because the audio sampling takes this token.
  const uint32_t text_token = text_sampler_.sample(out.logits[0][0]);

  static const AcousticDelayForcing kNoForcing;
  // With a = 2, steps 0 and 1 are forced and step 2 is the first that is not.
  const auto sampled = lm_->sample_audio(
      out.hidden, text_token, s < a ? acoustic_delay_forcing_ : kNoForcing, audio_sampler_);
  if (sampled && sampled->size() < g) {
    throw Error("depth transformer gave " + std::to_string(sampled->size()) + " tokens for " +
                std::to_string(g) + " generated codebooks");
  }
  for (size_t k = 0; k < g; ++k) {
    // Mirrors the read offsets: with a = 2, step 5 writes row 5 for codebook 0 and row 3 for the
    // others, which step 6 reads. Steps 0 to a target row 0 for those others, and its first reader
    // is step a + 1.
    const size_t row = k == 0 ? s : (s > a ? s - a : 0);
    audio_tokens_.set(row, k, sampled ? (*sampled)[k] : pad);
  }

  step_idx_ = s + 1;
  if (step_idx_ >= audio_tokens_.rows()) throw Error("max step-idx reached");
  return text_token;
}

std::optional<std::vector<uint32_t>> MultistreamState::completed_audio_tokens() const {
  // step_idx_ has already moved past the last step here, so it counts finished steps.
  return completed_row(audio_tokens_, step_idx_, config_.acoustic_delay,
                       static_cast<uint32_t>(config_.audio_vocab_size - 1));
}

}  // namespace zorvi
