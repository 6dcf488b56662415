#pragma once
// Loading a time window of an audio file (a voice sample) as mono f32 samples.

#include <filesystem>
#include <vector>

namespace zorvi::audio {

// Reads the whole file, decodes its first channel with decode_audio_bytes, resamples it to
// `sample_rate` when the file's rate differs, and returns [start, start + duration) (both in
// seconds, counted at `sample_rate`) as n samples.
// Throws AudioError: Io when the file cannot be read, the decoding and resampling errors, and
// Message when the window does not lie inside the audio.
std::vector<float> load_audio_window(double sample_rate, double start_seconds,
                                     double duration_seconds, std::filesystem::path path);

}  // namespace zorvi::audio
