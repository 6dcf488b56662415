#include "server/tts/posted_steps.h"

#include <optional>

namespace zorvi::server {

namespace {
// Model steps per second of audio.
constexpr double kFrameRate = 12.5;
}  // namespace

PostedSteps run_posted_steps(TtsStreamingState& state, const std::vector<PostedWord>& words,
                             const Tokenizer& tokenizer, std::uint64_t step_limit,
                             const Condition* condition, BlockingSender<TtsLogItem>& log,
                             KernelThreadShare* cores) {
  const TtsGenerationConfig& gen = state.config();
  const std::uint64_t delay = gen.text_audio_delay_in_tokens;
  PostedSteps out;
  std::size_t w = 0;        // current word
  std::size_t i = 0;        // position in its ids
  std::uint64_t start = 0;  // step that opened the current word
  std::uint64_t after_last = 0;
  std::uint32_t prev = gen.text_start_token;
  for (std::uint64_t k = 0; k < step_limit; ++k) {
    if (cores) cores->apply();
    TtsTextChoice choice = TtsTextChoice::sample();
    if (w < words.size()) {
      if (i < words[w].ids.size()) choice = TtsTextChoice::given(words[w].ids[i]);
    } else {
      if (++after_last > delay + 5) break;
      choice = TtsTextChoice::pad();
    }
    const std::uint32_t t = state.step(prev, choice, condition);
    prev = t;
    if (t == gen.text_eop_token) {
      if (w < words.size()) {
        try {
          out.transcript.push_back({tokenizer.decode(words[w].ids),
                                    static_cast<double>(start) / kFrameRate,
                                    static_cast<double>(k) / kFrameRate});
        } catch (const Error&) {
          // An id the tokenizer cannot decode only costs the word its transcript entry.
        }
      }
      ++w;
      start = k;
      i = 0;
    } else if (t != gen.text_pad_token) {
      ++i;
    }

    std::optional<std::vector<std::uint32_t>> codes = state.completed_audio_tokens();
    TtsLogStep step;
    if (codes) {
      if (k >= delay) out.kept_frames.push_back(*codes);
      step.audio_codes = std::move(*codes);
    } else {
      step.audio_codes.assign(state.generated_codebooks(), 0);
    }
    step.text_token = t;
    try {
      log.send(std::move(step));
    } catch (const ChannelClosed&) {
      // The log is best effort; the synthesis goes on.
    }
    out.steps = k + 1;
  }
  return out;
}

}  // namespace zorvi::server
