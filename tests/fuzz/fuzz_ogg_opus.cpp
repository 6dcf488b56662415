// Any byte stream, cut into chunks of any sizes, ends in samples or an AudioError; the decoder
// never holds more than its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/audio_error.h"
#include "audio/ogg_opus_decoder.h"
#include "audio/ogg_pager.h"

using namespace zorvi::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits inside pages and packets are tried too.
  const std::size_t chunk = data[0] < 16 ? 1 + data[0] : 1 + data[0] * 64;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);

  try {
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    while (auto page = parse_ogg_page(buffer)) {
    }
  } catch (const AudioError&) {
  }
  try {
    view_ogg_page(bytes);
  } catch (const AudioError&) {
  }

  OggOpusDecoder decoder(24000, 1920);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    try {
      decoder.decode(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
    } catch (const AudioError&) {
    }
    if (decoder.held_samples() > 24000 * 5 + 1920) std::abort();
  }
  return 0;
}
