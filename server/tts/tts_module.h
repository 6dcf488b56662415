// The text-to-speech module: the language model, codecs, voice conditioner, tokenizer and
// preloaded voices that every synthesis copies, built once at start-up and read-only afterwards,
// and the lock that lets one synthesis at a time run on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <c10/core/Device.h>

#include "model/config.h"
#include "model/lm.h"
#include "model/speaker_conditioner.h"
#include "model/tokenizer.h"
#include "model/yeno.h"
#include "server/config/config.h"
#include "server/modules/module.h"
#include "server/protocol/json_bodies.h"
#include "server/protocol/reply_json.h"
#include "server/runtime/sync.h"
#include "server/tts/request_limits.h"
#include "server/tts/stream_timings.h"
#include "server/tts/voice_source.h"

namespace zorvi::server {

// What a posted synthesis gives: a 16-bit mono 24000 Hz WAV file and the time span of every
// word the model closed.
struct TtsSynthesis {
  std::vector<std::uint8_t> wav;
  std::vector<TranscriptWord> transcript;
};

class TtsModule : public ModuleObject, public std::enable_shared_from_this<TtsModule> {
 public:
  struct Parts {
    MultistreamLm lm_model;
    Yeno audio_tokenizer;
    SpeakerWavsConditioner speaker_conditioner;  // owns the speaker codec
    double speaker_sample_rate = 24000;          // of the speaker codec: voice files go to it
    Tokenizer text_tokenizer;                    // copies share the loaded model
    VoiceTable voices;
    TtsGenerationConfig generation;
    // Sampler vocabularies: the model's text and audio output widths.
    std::uint64_t text_vocab_size = 0;
    std::uint64_t audio_vocab_size = 0;
    std::string instance_name;
    std::filesystem::path log_dir;
    std::filesystem::path voice_dir;  // as configured; resolved per request
    std::uint64_t max_seq_len_cap = kDefaultMaxSeqLenCap;
    TtsStreamTimings stream_timings;
  };

  // Loads everything `config` names, in `dtype_override` (or the device's default type); the
  // first failure is thrown.
  static std::shared_ptr<TtsModule> create(const TtsModuleConfig& config, const Config& server,
                                           const c10::Device& device);
  explicit TtsModule(Parts parts) : parts_(std::move(parts)) {}

  // One posted synthesis on copies of the model and the codec; it leaves a log pair in
  // `log_dir`. Runs on the calling thread; the caller holds the synthesis lock (the start-up
  // warm-up, before any route exists, does not). Errors are thrown; a `max_seq_len` above the
  // cap is a Rejection 400.
  // `voice`: the query's voice when it was resolved beforehand (`resolve_voice`).
  TtsSynthesis run(const tts::TtsQuery& query,
                   std::optional<VoiceChoice> voice = std::nullopt) const;

  // One permit: a posted synthesis or a stream holds it from set-up until its log is written.
  AsyncSemaphore& synthesis_lock() const { return synthesis_lock_; }

  ModuleHandlers handlers(const ModuleState& state) override;

  const Parts& parts() const { return parts_; }

 private:
  Parts parts_;
  mutable AsyncSemaphore synthesis_lock_{1};
};

// The start-up request of a module with a preloaded voice: "hello" in that voice.
tts::TtsQuery tts_warm_up_query(const std::string& voice);

// Constructs a "Tts" entry and, when it has preloaded voices, warms it up with one synthesis in
// the first of them (the builtin module registry's constructor).
std::shared_ptr<ModuleObject> build_tts_module(const ModuleConfig& entry, const Config& server,
                                               const c10::Device& device);

}  // namespace zorvi::server
