#pragma once
// Loading a time window of an audio file (a voice sample) as a model-ready tensor.

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <filesystem>

namespace zorvi::audio {

// Reads the whole file, decodes its first channel with decode_audio_bytes, resamples it to
// `sample_rate` when the file's rate differs, and returns [start, start + duration) (both in
// seconds, counted at `sample_rate`) as an f32 tensor of shape (1, 1, n) on `device`.
// Throws AudioError: Io when the file cannot be read, the decoding and resampling errors, and
// Message when the window does not lie inside the audio; a tensor failure as zorvi::Error.
at::Tensor load_audio_window(double sample_rate, double start_seconds, double duration_seconds,
                             std::filesystem::path path, c10::Device device);

}  // namespace zorvi::audio
