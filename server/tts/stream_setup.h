// What a text-to-speech stream builds before its loops start: the samplers, the condition, the
// voice and the generation state. Model work: run it on a blocking thread.
#pragma once

#include <cstdint>
#include <optional>

#include "model/conditioners.h"
#include "model/tts_streaming.h"
#include "server/protocol/queries.h"
#include "server/tts/tts_module.h"

namespace zorvi::server {

struct TtsStreamSetup {
  TtsStreamingState state;
  std::optional<Condition> condition;
};

// Throws the errors of the condition, the voice (with their client-facing messages), the device
// and the source concatenation. `step_limit` must already be checked against the module's cap.
TtsStreamSetup build_stream_setup(const TtsModule::Parts& parts, const TtsStreamingQuery& query,
                                  std::uint64_t step_limit);

}  // namespace zorvi::server
