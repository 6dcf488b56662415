// The step loop of a posted synthesis: the whole word list is known up front, so words are fed
// from the list, closed words become transcript entries, and the audio codes are kept for
// decoding after the loop.
#pragma once

#include <cstdint>
#include <vector>

#include "model/conditioners.h"
#include "model/cpu_threads.h"
#include "model/tokenizer.h"
#include "model/tts_streaming.h"
#include "server/protocol/reply_json.h"
#include "server/runtime/blocking_channel.h"
#include "server/tts/posted_words.h"
#include "server/tts/session_log.h"

namespace zorvi::server {

struct PostedSteps {
  std::vector<TranscriptWord> transcript;
  // The codes (one per codebook) of every step from `text_audio_delay_in_tokens` on that
  // completed an audio row, in step order.
  std::vector<std::vector<std::uint32_t>> kept_frames;
  std::uint64_t steps = 0;
};

// Steps while k < step_limit; after the last word, D + 5 Pad steps end the run (D being
// `text_audio_delay_in_tokens`). Each step sends one Step item to `log` (a closed log channel
// is ignored). A word whose ids do not decode is left out of the transcript. Model errors are
// thrown. With `cores`, the caller's share of the cores is sized again before each step.
PostedSteps run_posted_steps(TtsStreamingState& state, const std::vector<PostedWord>& words,
                             const Tokenizer& tokenizer, std::uint64_t step_limit,
                             const Condition* condition, BlockingSender<TtsLogItem>& log,
                             KernelThreadShare* cores = nullptr);

}  // namespace zorvi::server
