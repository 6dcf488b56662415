#pragma once
// 16-bit mono PCM WAV files written into memory, and the float-to-16-bit sample conversion.

#include <cstdint>
#include <span>
#include <vector>

namespace zorvi::audio {

// Clamps to [-1, 1], scales by 32767 and truncates toward zero; NaN gives 0. So -32768 never
// comes out of an in-range value.
std::int16_t pcm_f32_to_i16(float sample);

// Appends the 44-byte RIFF/WAVE header of a 16-bit mono PCM file. The sizes are written as
// given: a stream of unknown length passes 0xFFFFFFFF for both.
void write_wav_header(std::vector<std::uint8_t>& out, std::uint32_t sample_rate,
                      std::uint32_t riff_size, std::uint32_t data_size);

// Appends a whole file: the header (sizes modulo 2^32) and each sample as 16-bit little-endian.
void write_wav(std::vector<std::uint8_t>& out, std::span<const float> samples,
               std::uint32_t sample_rate);

}  // namespace zorvi::audio
