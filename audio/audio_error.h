#pragma once
// The error type of the audio helpers.

#include <stdexcept>
#include <string>

namespace zorvi::audio {

class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zorvi::audio
