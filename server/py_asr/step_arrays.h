// The four arrays the Python speech-to-text script is stepped with: server-owned memory, viewed
// once by NumPy and handed to every call, so no array is made per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/python/py_ref.h"

namespace zorvi::server::py_asr {

inline constexpr std::size_t kExtraHeads = 4;

class StepArrays {
 public:
  // Zero-filled views of `batch` rows; under the interpreter lock.
  explicit StepArrays(std::size_t batch);

  // Zeroes the memory and views it anew, for a script that spoilt the arrays it was handed;
  // under the lock.
  void rebuild();

  // The array checks of every step, under the lock: the empty text when all is well, else the
  // failure's text.
  const char* check_pcm() const;
  const char* check_outputs() const;

  // Calls the service's `step` with the arrays and `updates`; a raising script is thrown as a
  // script error. Under the lock.
  void step(PyObject* service, const std::vector<std::int32_t>& updates) const;

  float* pcm_row(std::size_t b) { return pcm_.data() + b * kRowSamples; }
  std::uint8_t flag(std::size_t b) const { return flags_[b]; }
  std::uint32_t token(std::size_t b) const { return tokens_[b]; }
  std::vector<float> heads(std::size_t b) const;
  std::size_t batch() const { return flags_.size(); }

 private:
  static constexpr std::size_t kRowSamples = 1920;
  void view();

  std::vector<float> pcm_;
  std::vector<std::uint8_t> flags_;
  std::vector<std::uint32_t> tokens_;
  std::vector<float> heads_;
  python::PyRef pcm_view_, flags_view_, tokens_view_, heads_view_;
};

}  // namespace zorvi::server::py_asr
