/*
 * Loads a text-to-speech module and runs its posted syntheses. Creation gathers the codec, speaker
 * conditioner, language model, tokenizer and voices into one Parts value, which the posted and the
 * streaming paths both read. A posted run goes from words through model steps to audio frames,
 * then to samples and a WAV with its transcript. Building the module also sends one short
 * synthesis through that same path when a voice is configured.
 */
#include "server/tts/tts_module.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "audio/wav.h"
#include "base/error.h"
#include "model/cpu_threads.h"
#include "model/sampler.h"
#include "model/tts_streaming.h"
#include "model/weights.h"
#include "server/session/model_dtype.h"
#include "server/logging/log.h"
#include "server/modules/warm_up.h"
#include "server/runtime/blocking_channel.h"
#include "server/tts/codec_audio.h"
#include "server/tts/post_route.h"
#include "server/tts/posted_steps.h"
#include "server/tts/posted_words.h"
#include "server/tts/session_log.h"
#include "server/tts/stream_route.h"
#include "server/tts/synthesis_setup.h"
#include "server/tts/voice_table.h"

namespace zorvi::server {

namespace {

constexpr const char* kTarget = "zorvi_server::tts";
// Must match the rate of the samples the audio codec decodes to, since it is not read from the
// codec.
constexpr std::uint32_t kWavRate = 24000;

// The codec that turns voice samples into latents: the audio codec itself when both names are
// the same file, its own file, or else the tensors stored inside the language-model file.
Yeno speaker_codec(const TtsModuleConfig& config, const Yeno& codec, const c10::Device& device) {
  // Compared before the empty check, so a shared file is not loaded a second time.
  if (config.speaker_tokenizer_file == config.audio_tokenizer_file) return codec;
  if (!config.speaker_tokenizer_file.empty()) {
    return Yeno::load(config.speaker_tokenizer_file, std::nullopt, device);
  }
  // Opened as float whatever dtype the language model uses.
  const ModelWeights inside = ModelWeights::open(config.lm_model_file, at::kFloat, device)
                                  .pp("condition_provider")
                                  .pp("conditioners")
                                  .pp("speaker_wavs")
                                  .pp("compression_model");
  return Yeno::create(YenoConfig::standard(), inside);
}

// Seconds from the configuration; values past any useful wait (they would overflow the clock)
// are held at about 30 years.
std::chrono::steady_clock::duration config_seconds(double seconds) {
  // Held before the cast: 1e9 s is 1e18 ns, which fits a signed 64-bit count (about 9.2e18) and
  // leaves room to add it to the current time.
  const std::chrono::duration<double> held(std::min(seconds, 1e9));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(held);
}

TtsStreamTimings stream_timings(const TtsModuleConfig& config) {
  // Only the cap and the close wait come from the configuration; ping_after and end_pause keep
  // their defaults.
  TtsStreamTimings timings;
  timings.session_cap = config_seconds(config.stream_timeout_s);
  timings.close_wait = config_seconds(config.close_timeout_s);
  return timings;
}

std::string steps_line(std::size_t frames, double seconds) {
  char buffer[160];
  // 250 frames in 10 s give "processed 250 total steps in 10.00s, 25.00 steps/s". A longer text
  // would be cut to the buffer.
  std::snprintf(buffer, sizeof buffer, "\nprocessed %zu total steps in %.2fs, %.2f steps/s", frames,
                seconds, static_cast<double>(frames) / seconds);
  return buffer;
}

}  // namespace

std::shared_ptr<TtsModule> TtsModule::create(const TtsModuleConfig& config, const Config& server,
                                             const c10::Device& device) {
  const c10::ScalarType dtype = model_dtype(config.dtype_override, device);
  Yeno codec = Yeno::load(config.audio_tokenizer_file,
                          static_cast<std::int64_t>(config.model.audio_codebooks), device);
  Yeno speaker = speaker_codec(config, codec, device);
  // Read now because the speaker codec is moved into the conditioner below.
  const double conditioner_rate = speaker.config().sample_rate;
  const ModelWeights lm_weights = ModelWeights::open(config.lm_model_file, dtype, device);
  SpeakerWavsConditioner conditioner(
      std::move(speaker), static_cast<std::int64_t>(config.generation.speaker_cond_dim),
      static_cast<std::int64_t>(config.generation.speaker_cond_n_speakers), dtype,
      ModelWeights::open(config.lm_model_file, at::kFloat, device));

  // Optional so that the tokenizer can be built inside the try block and used after it; a load
  // error is wrapped with the file's name.
  std::optional<Tokenizer> tokenizer;
  try {
    tokenizer.emplace(Tokenizer::load(config.text_tokenizer_file));
  } catch (...) {
    throw Error::wrap_current(config.text_tokenizer_file);
  }

  VoiceTable voices = load_voice_table(config.voices, dtype, device);
  MultistreamLm lm(config.model, lm_weights);

  const double speaker_rate = conditioner_rate;
  // Everything loaded above is moved in, so the locals must not be used afterwards. For the audio
  // vocabulary, a configured 2049 becomes 2048, while 0 stays 0 instead of going below zero.
  return std::make_shared<TtsModule>(Parts{
      .lm_model = std::move(lm),
      .audio_tokenizer = std::move(codec),
      .speaker_conditioner = std::move(conditioner),
      .speaker_sample_rate = speaker_rate,
      .text_tokenizer = std::move(*tokenizer),
      .voices = std::move(voices),
      .generation = config.generation,
      .text_vocab_size = config.model.text_out_vocab_size,
      // The audio heads give no logit for the pad code.
      .audio_vocab_size = config.model.audio_vocab_size > 0 ? config.model.audio_vocab_size - 1 : 0,
      .instance_name = server.instance_name,
      .log_dir = server.log_dir,
      .voice_dir = config.voice_dir,
      .max_seq_len_cap = config.max_seq_len_cap,
      .stream_timings = stream_timings(config),
  });
}

// Runs the whole synthesis on the calling thread and takes no synthesis permit itself. A voice
// passed in is used as it is; otherwise the set-up resolves it from the query.
TtsSynthesis TtsModule::run(const tts::TtsQuery& query, std::optional<VoiceChoice> voice) const {
  c10::InferenceMode inference;
  const TtsGenerationConfig& generation = parts_.generation;
  const std::vector<PostedWord> words =
      posted_word_list(parts_.text_tokenizer, query.text, generation.text_bos_token);
  ZLOG_INFO(kTarget, "starting tts", {{"prompt", log::debug(posted_word_list_debug(words))}});
  // Checked before any grid is sized from it.
  const std::uint64_t step_limit =
      checked_max_seq_len(query.max_seq_len, kDefaultPostedSteps, parts_.max_seq_len_cap);

  auto [log_tx, log_rx] = blocking_channel<TtsLogItem>();
  // The clock starts before the set-up and is read before the decode, so the logged steps per
  // second include the set-up but not the decoding.
  const auto start = std::chrono::steady_clock::now();

  // The set-up, the steps and the decode all run kernels on this thread.
  KernelThreadShare cores;
  cores.apply();
  TtsSynthesisSetup setup =
      build_synthesis_setup(parts_, synthesis_choices(query), step_limit, std::move(voice));
  ZLOG_INFO(kTarget, "starting the inference loop");
  // Points into setup, which must therefore outlive the steps; null means the model has no
  // condition.
  const Condition* condition = setup.condition ? &*setup.condition : nullptr;
  PostedSteps steps = run_posted_steps(setup.state, words, parts_.text_tokenizer, step_limit,
                                       condition, log_tx, &cores);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ZLOG_INFO(kTarget, steps_line(steps.kept_frames.size(), seconds));

  // A local codec, because the one in parts_ is const and shared with other syntheses.
  Yeno codec(parts_.audio_tokenizer);
  cores.apply();
  const std::vector<float> samples =
      decode_posted_frames(codec, steps.kept_frames, parts_.lm_model.device());

  { auto closed = std::move(log_tx); }  // the drain below ends once the channel is closed
  save_tts_log_or_report(std::move(log_rx), TtsLogQuery(query), parts_.log_dir,
                         parts_.instance_name);

  TtsSynthesis result;
  audio::write_wav(result.wav, samples, kWavRate);
  result.transcript = std::move(steps.transcript);
  return result;
}

// shared_from_this needs the module to be owned by a shared_ptr, as create makes it. Each handler
// then keeps the module alive.
ModuleHandlers TtsModule::handlers(const ModuleState& state) {
  ModuleHandlers h;
  h.post = tts_post_handler(shared_from_this(), state.config);
  h.websocket = tts_streaming_handler(shared_from_this(), state.config);
  return h;
}

// Sampling values and seed are fixed, so they do not vary between starts; fields not set here,
// such as max_seq_len, keep their defaults.
tts::TtsQuery tts_warm_up_query(const std::string& voice) {
  tts::TtsQuery query;
  query.text = {"hello"};
  query.voice = voice;
  query.seed = 42;
  query.temperature = 0.8;
  query.top_k = 250;
  return query;
}

std::shared_ptr<ModuleObject> build_tts_module(const ModuleConfig& entry, const Config& server,
                                               const c10::Device& device) {
  const auto& config = entry.as<TtsModuleConfig>();
  auto module = TtsModule::create(config, server, device);
  // Warm-up needs a voice name, so an empty table skips it. Otherwise the table's first entry is
  // used and the result is discarded, but run still goes through its log saving.
  if (!module->parts().voices.empty()) {
    const std::string voice = module->parts().voices.begin()->first;
    warm_up_tts(voice, [&] { module->run(tts_warm_up_query(voice)); });
  }
  return module;
}

}  // namespace zorvi::server
