/*
 * Prepares a synthesis from a module's shared parts and one request's choices. It makes the
 * samplers and the optional condition, turns the chosen voice into a cross-attention source, and
 * moves all but the condition into the generation state. The parts are only read, so they stay
 * usable for the next request.
 */
#include "server/tts/synthesis_setup.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

#include <utility>

#include "model/sampler.h"
#include "server/logging/log.h"
#include "server/tts/request_limits.h"
#include "server/tts/voice_source.h"

namespace zorvi::server {

namespace {

constexpr const char* kTarget = "zorvi_server::tts";

// Waits until the device has run its queued work (the voice encoding); nothing on the CPU.
void wait_for_device(const c10::Device& device) {
  if (device.is_cpu()) return;
  const auto* guard = c10::impl::getDeviceGuardImpl(device.type());
  // Only the calling thread's current stream on this device is waited for, so this must run on the
  // thread that queued the voice encoding.
  guard->synchronizeStream(guard->getStream(device));
}

VoiceWindowSettings window_settings(const TtsModule::Parts& parts) {
  return VoiceWindowSettings{parts.voice_dir, parts.speaker_sample_rate,
                             parts.generation.speaker_cond_duration_s, parts.lm_model.device()};
}

}  // namespace

VoiceChoice resolve_voice(const TtsModule::Parts& parts, const TtsSynthesisChoices& choices) {
  return choose_voice(parts.voices, window_settings(parts), choices.voice, choices.voices,
                      static_cast<std::size_t>(parts.speaker_conditioner.n_speakers()));
}

TtsSynthesisSetup build_synthesis_setup(const TtsModule::Parts& parts,
                                        const TtsSynthesisChoices& query, std::uint64_t step_limit,
                                        std::optional<VoiceChoice> resolved) {
  // Inference mode is thread-local, so it is set here, on the thread that does the tensor work.
  c10::InferenceMode inference;
  // Both samplers start from the same seed, but each has its own vocabulary size and is drawn from
  // separately.
  TokenSampler audio_sampler(
      query.seed, tts_sampling_mode(query.temperature, query.top_k, parts.audio_vocab_size));
  TokenSampler text_sampler(
      query.seed, tts_sampling_mode(query.temperature, query.top_k, parts.text_vocab_size));

  std::optional<Condition> condition;
  // A model without a provider leaves the condition empty, which callers must accept.
  if (const ConditionProvider* provider = parts.lm_model.condition_provider()) {
    condition = provider->condition_str("control", "also_good");
    ZLOG_INFO(kTarget, "generated conditions",
              {{"conditions", log::debug(condition->debug_string())}});
  }

  const c10::Device device = parts.lm_model.device();
  // A voice resolved earlier is consumed here. The streaming session passes none, so its voice is
  // resolved at this point, under its permit.
  const at::Tensor voice = voice_source(
      resolved ? std::move(*resolved) : resolve_voice(parts, query), parts.speaker_conditioner);
  wait_for_device(device);
  at::Tensor source =
      cross_attention_source(voice, query.cfg_alpha.has_value(), parts.speaker_conditioner);

  // The source was built according to whether cfg_alpha is set, so the state must get that same
  // cfg_alpha.
  return TtsSynthesisSetup{
      TtsStreamingState(MultistreamLm(parts.lm_model), std::move(source),
                        static_cast<std::size_t>(step_limit), std::move(audio_sampler),
                        std::move(text_sampler), query.cfg_alpha, parts.generation),
      std::move(condition)};
}

}  // namespace zorvi::server
