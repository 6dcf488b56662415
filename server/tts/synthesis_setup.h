// What a synthesis, posted or streamed, builds before its first step: the samplers, the
// condition, the voice and the generation state. Model work: run it on a blocking thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/conditioners.h"
#include "model/tts_streaming.h"
#include "server/tts/tts_module.h"

namespace zorvi::server {

struct TtsSynthesisSetup {
  TtsStreamingState state;
  std::optional<Condition> condition;
};

// What a request chooses of its synthesis; the posted and the streamed query both carry it.
struct TtsSynthesisChoices {
  std::uint64_t seed = 0;
  double temperature = 0;
  std::uint64_t top_k = 0;
  std::optional<std::string> voice;
  std::optional<std::vector<std::string>> voices;
  std::optional<double> cfg_alpha;
};

template <class Query>
TtsSynthesisChoices synthesis_choices(const Query& query) {
  return {query.seed, query.temperature, query.top_k, query.voice, query.voices, query.cfg_alpha};
}

// Throws the errors of the condition, the voice (with their client-facing messages), the device
// and the source concatenation. `step_limit` must already be checked against the module's cap.
// `voice`, when given, is the request's voice as `resolve_voice` chose it.
TtsSynthesisSetup build_synthesis_setup(const TtsModule::Parts& parts,
                                        const TtsSynthesisChoices& choices,
                                        std::uint64_t step_limit,
                                        std::optional<VoiceChoice> voice = std::nullopt);

// The voice of a request, its files read and decoded (each distinct file once): file work,
// done before the synthesis permit is taken. Throws the voice errors of `choose_voice`.
VoiceChoice resolve_voice(const TtsModule::Parts& parts, const TtsSynthesisChoices& choices);

}  // namespace zorvi::server
