#pragma once
// Random-weight tensors of the speech language model, its depth transformer, conditioners, extra
// heads and voice conditioner, on top of the transformer's tensor lists.

#include <cstdint>
#include <string>

#include "model/config.h"
#include "model/testing/random_weights.h"

namespace zorvi::testing {

// Everything MultistreamLm reads for `cfg` (depth transformer, conditioners and extra heads
// included when configured), under `prefix` ("" for a model file).
void add_lm_tensors(WeightList& list, const LmConfig& cfg, const std::string& prefix = "");

// The conditioners under `prefix` (normally "condition_provider").
void add_conditioner_tensors(WeightList& list, int64_t d_model,
                             const std::map<std::string, ConditionerConfig>& conditioners,
                             const std::string& prefix);

// The voice conditioner's learnt padding and projection from the codec latent to `dim`.
void add_speaker_conditioner_tensors(WeightList& list, int64_t dim, int64_t latent_channels);

// Small configurations for unit tests: every width tiny, rope, RMS norm, gated feed-forward.
struct SmallLmOptions {
  uint64_t audio_codebooks = 4;
  uint64_t depformer_slices = 4;  // 0: no depth transformer
  bool conditioners = false;      // a "control" Lut and a "delay" ContinuousAttribute
  uint64_t extra_heads = 0;       // number of heads, of dim 3
  bool cross_attention = false;   // main transformer attends to a source of width 8
  std::optional<uint64_t> low_rank;
};
LmConfig small_lm_config(const SmallLmOptions& options = {});

// The demo models: small enough to run in real time on a CPU, with every optional part.
// `text_vocab` is the tokenizer's piece count: inputs take every piece, outputs all but the last.
LmConfig demo_conversation_config(uint64_t text_vocab);  // 8 generated + 8 input codebooks
LmConfig demo_tts_config(uint64_t text_vocab);           // cross-attention, "control", 8 codebooks
LmConfig demo_stt_config(uint64_t text_vocab, bool extra_heads_and_delay);  // 8 input codebooks

// The mid-size model every service benchmark uses (main 1024 x 16 layers, depth 512 x 4 layers
// x 8 slices, vocabularies 8001 / 8000 / 2049).
enum class MidSizeVariant { Conversation, TextToSpeech, SpeechToText };
LmConfig mid_size_config(MidSizeVariant variant, uint64_t audio_codebooks = 8);

}  // namespace zorvi::testing
