#include "server/batched_asr/posted_audio.h"

#include <cstdint>

#include "audio/decode.h"
#include "server/batched_asr/routes.h"

namespace zorvi::server::batched_asr {

namespace {
constexpr std::uint32_t kStreamRate = 24000;
}  // namespace

// The audio of a posted file at the stream rate, decoded and resampled piece by piece.
std::vector<float> posted_audio(const std::string& body) {
  return audio::decode_audio_bytes_at_rate(
      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, kStreamRate,
      audio::kDefaultMaxDecodedSeconds, audio::RateRange{kMinPostRate, kMaxPostRate});
}

}  // namespace zorvi::server::batched_asr
