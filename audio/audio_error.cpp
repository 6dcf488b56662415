/*
 * Builds the audio errors that need a formatted text, so that callers pass only the raw code or
 * bytes they met.
 */
#include "audio/audio_error.h"

#include <opus/opus.h>

namespace zorvi::audio {

AudioError AudioError::opus(const std::string& function, int code) {
  // Settled before the text is built, so message and opus_code() agree; 0 would read as "success".
  const int stored = (code >= -7 && code <= -1) ? code : -8;
  AudioError err(Kind::Opus, function + ": " + opus_strerror(stored));
  err.opus_code_ = stored;
  return err;
}

AudioError AudioError::ogg_capture_pattern(const std::array<std::uint8_t, 4>& found) {
  std::string shown = "[";
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) shown += ", ";
    // Bytes print as numbers: 79 gives "79", not the letter O.
    shown += std::to_string(found[i]);
  }
  shown += "]";
  return AudioError(Kind::OggCapturePattern, "unexpected ogg capture pattern " + shown);
}

AudioError AudioError::ogg_version(std::uint8_t version) {
  return AudioError(Kind::OggVersion, "unsupported ogg version " + std::to_string(version));
}

}  // namespace zorvi::audio
