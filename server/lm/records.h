// What a conversation's model loop hands on: output items for the send loop and log records
// for the session log.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zorvi::server::lm {

inline constexpr const char* kLmLogTarget = "zorvi_server::lm";

// A text piece of the model (possibly empty): one Text frame.
struct TextOut {
  std::string text;
};
// One decoded frame of the answer: 1920 samples at 24000 Hz, one Audio frame once encoded.
struct AudioOut {
  std::vector<float> pcm;
};
using LmOutput = std::variant<TextOut, AudioOut>;

// The text token of one step (padding included), queued first for every step.
struct TextToken {
  std::uint32_t token = 0;
};
// A completed audio row: every codebook, generated ones then input ones.
struct AudioTokens {
  std::vector<std::uint32_t> tokens;
};
using LmLogRecord = std::variant<TextToken, AudioTokens>;

}  // namespace zorvi::server::lm
