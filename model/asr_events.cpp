/*
 * Keeps one slot's record and assembles its tokens into words: tokens gather until a word break or
 * end of word, and the step count, less the delay, gives the times.
 */
#include "model/asr_events.h"

namespace zorvi {

AsrSlotState::AsrSlotState(uint32_t audio_pad_token, size_t audio_codebooks)
    : audio_pad_token_(audio_pad_token), prev_audio_codes_(audio_codebooks, audio_pad_token) {}

void AsrSlotState::reset() {
  word_tokens_.clear();
  word_open_ = false;
  step_count_ = 0;
  last_stop_time_ = 0.0;
  last_text_token_ = 0;
  prev_audio_codes_.assign(prev_audio_codes_.size(), audio_pad_token_);
}

uint32_t AsrSlotState::swap_audio_code(size_t c, uint32_t code) {
  const uint32_t previous = prev_audio_codes_[c];
  prev_audio_codes_[c] = code;
  return step_count_ == 0 ? audio_pad_token_ : previous;
}

void AsrSlotState::take_token(uint32_t token, uint64_t delay, size_t batch_idx,
                              std::vector<AsrEvent>& events) {
  last_text_token_ = token;
  ++step_count_;
  // Earlier tokens are remembered as model input but make no words. With a delay of 6, step 6 is
  // the first to count, at time 0.
  if (step_count_ < delay) return;
  const bool ends_word = token == kAsrEndOfWordToken || token == kAsrWordBreakToken;
  if (!ends_word) {
    word_tokens_.push_back(token);
  } else if (!word_tokens_.empty()) {
    // A word starts at the last end-of-word time, not at its first token.
    events.emplace_back(AsrWord{std::move(word_tokens_), last_stop_time_, batch_idx});
    word_tokens_.clear();
    word_open_ = true;
  }
  if (token == kAsrEndOfWordToken) {
    const double stop = static_cast<double>(step_count_ - delay) / kAsrFrameRate;
    // A stop event is sent only if a word went out since the last one.
    if (word_open_) {
      word_open_ = false;
      events.emplace_back(AsrEndWord{stop, batch_idx});
    }
    last_stop_time_ = stop;
  }
}

}  // namespace zorvi
