// One voice-embedding request as the processing loop serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/runtime/oneshot.h"

namespace zorvi::server::py_post {

inline constexpr const char* kPyPostLogTarget = "zorvi_server::py_module_post";
// A voice sample: 10 seconds at 24 kHz.
inline constexpr std::size_t kVoiceSampleLength = 240000;

// What the script's `run_one` returned: its elements in memory order, and its dimensions.
struct VoiceEmbedding {
  std::vector<float> embeddings;
  std::vector<std::uint64_t> shape;
};

// The embedding in debug form: "([0.5, 1.0], [2])".
std::string debug_text(const VoiceEmbedding& embedding);

struct VoiceQuery {
  std::vector<float> pcm;  // kVoiceSampleLength samples at 24 kHz
  // Dropped unsent when the query fails. Shared, so that a result the request no longer
  // waits for can still be named in the error.
  OneshotSender<std::shared_ptr<const VoiceEmbedding>> reply;
};

}  // namespace zorvi::server::py_post
