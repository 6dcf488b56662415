// Any posted body ends in 24 kHz samples or an AudioError, never longer than the cap allows;
// the process's memory limit (-rss_limit_mb) bounds what one body may take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio/audio_error.h"
#include "audio/decode.h"
#include "audio/resample.h"

using namespace zorvi::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A short cap keeps each run quick; the bound checked is the same at any cap.
  constexpr double kCapSeconds = 20.0;
  try {
    const auto samples =
        decode_audio_bytes_at_rate({data, size}, 24000, kCapSeconds, RateRange{1000, 384000});
    if (samples.size() > kCapSeconds * 24000 + kMaxResampleChunk) std::abort();
  } catch (const AudioError&) {
  }
  return 0;
}
