#pragma once
// The error type of the audio helpers.
//
// An AudioError is a zorvi::Error, so callers propagate it unchanged: its message is what users
// see in logs, "Error" messages and HTTP replies. The kind tells callers and tests what failed.

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace zorvi::audio {

class AudioError : public zorvi::Error {
 public:
  enum class Kind {
    ResamplerSetup,     // the resampler cannot be built for the two rates
    Resampling,         // the resampler failed on a chunk
    Opus,               // a libopus call failed
    OggCapturePattern,  // a page does not start with "OggS"
    OggVersion,         // a page has a stream structure version other than 0
    Io,                 // a file or the page writer failed
    Decoding,           // the audio file decoder refused the container or a packet
    Message,            // any other failure, described by its text
  };

  AudioError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

  // "{function}: {libopus text}". Codes outside -7..-1 (a null handle reports 0) become -8,
  // libopus's "unknown error".
  static AudioError opus(const std::string& function, int code);
  // "unexpected ogg capture pattern [79, 103, 103, 0]".
  static AudioError ogg_capture_pattern(const std::array<std::uint8_t, 4>& found);
  // "unsupported ogg version 1".
  static AudioError ogg_version(std::uint8_t version);

  Kind kind() const { return kind_; }
  // The stored libopus code (-8..-1) of an Opus error, 0 for other kinds.
  int opus_code() const { return opus_code_; }

 private:
  Kind kind_;
  int opus_code_ = 0;
};

}  // namespace zorvi::audio
