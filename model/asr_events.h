#pragma once
// Speech-to-text results and the per-slot word assembly that produces them.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace zorvi {

// One per model step, from models with extra heads: prs[head][slot] is the slot's probability of
// the head's first class.
struct AsrStep {
  uint64_t step_idx = 0;
  std::vector<std::vector<float>> prs;
  bool operator==(const AsrStep&) const = default;
};

struct AsrWord {
  std::vector<uint32_t> tokens;
  double start_time = 0.0;
  size_t batch_idx = 0;
  bool operator==(const AsrWord&) const = default;
};

struct AsrEndWord {
  double stop_time = 0.0;
  size_t batch_idx = 0;
  bool operator==(const AsrEndWord&) const = default;
};

using AsrEvent = std::variant<AsrStep, AsrWord, AsrEndWord>;

// Tokens 0 and 3 end the word being assembled; 0 also carries a time.
inline constexpr uint32_t kAsrEndOfWordToken = 0;
inline constexpr uint32_t kAsrWordBreakToken = 3;
inline constexpr double kAsrFrameRate = 12.5;

// One batch slot of a speech-to-text state.
class AsrSlotState {
 public:
  AsrSlotState(uint32_t audio_pad_token, size_t audio_codebooks);

  // Back to a slot's first step: an unfinished word is dropped, an open word gets no EndWord.
  void reset();

  // Records the token sampled for this slot in a step and appends the events it produces.
  // Tokens are assembled only from the slot's step number `delay` on.
  void take_token(uint32_t token, uint64_t delay, size_t batch_idx, std::vector<AsrEvent>& events);

  // The code fed for codebook c this step (the previous frame's, or the pad at the slot's first
  // step); stores this frame's code for the next step.
  uint32_t swap_audio_code(size_t c, uint32_t code);

  uint64_t step_count() const { return step_count_; }
  uint32_t last_text_token() const { return last_text_token_; }
  double last_stop_time() const { return last_stop_time_; }
  bool word_open() const { return word_open_; }
  const std::vector<uint32_t>& word_tokens() const { return word_tokens_; }
  const std::vector<uint32_t>& prev_audio_codes() const { return prev_audio_codes_; }

 private:
  uint32_t audio_pad_token_;
  std::vector<uint32_t> word_tokens_;
  std::vector<uint32_t> prev_audio_codes_;
  uint64_t step_count_ = 0;
  double last_stop_time_ = 0.0;
  uint32_t last_text_token_ = 0;
  bool word_open_ = false;
};

}  // namespace zorvi
