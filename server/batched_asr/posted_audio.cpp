#include "server/batched_asr/posted_audio.h"

#include <cstdint>
#include <utility>

#include "audio/decode.h"
#include "audio/resample.h"
#include "server/batched_asr/routes.h"

namespace zorvi::server::batched_asr {

namespace {
constexpr std::uint32_t kStreamRate = 24000;
}  // namespace

// The audio of a posted file at the stream rate.
std::vector<float> posted_audio(const std::string& body) {
  audio::DecodedAudio decoded =
      audio::decode_audio_bytes({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()},
                                audio::kDefaultMaxDecodedSeconds,
                                audio::RateRange{kMinPostRate, kMaxPostRate});
  if (decoded.sample_rate == kStreamRate) return std::move(decoded.samples);
  return audio::resample(decoded.samples, decoded.sample_rate, kStreamRate);
}

}  // namespace zorvi::server::batched_asr
