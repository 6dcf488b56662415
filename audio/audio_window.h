#pragma once
// Loading a time window of an audio file (a voice sample) as mono f32 samples.

#include <cstddef>
#include <cstdint>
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

// The same in two steps, for callers that cut several windows from one file: the whole file at
// `sample_rate`, then the sample range of a window in audio `length` samples long.
std::vector<float> load_audio_file(double sample_rate, const std::filesystem::path& path);
struct WindowRange {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};
// Throws the Message error of `load_audio_window` when the window does not lie inside.
WindowRange audio_window_range(std::size_t length, double sample_rate, double start_seconds,
                               double duration_seconds);

}  // namespace zorvi::audio
