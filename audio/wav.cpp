/*
 * Appends WAV data to a byte vector, splitting numbers by shifts so that the bytes are
 * little-endian on any host. write_wav puts the header first and then each sample converted by
 * pcm_f32_to_i16; write_wav_header also serves alone, for samples that are appended later.
 */
#include "audio/wav.h"

#include <algorithm>
#include <cmath>

namespace zorvi::audio {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, std::uint16_t(v));
  put_u16(out, std::uint16_t(v >> 16));
}

// The array type admits only four-character literals; their closing zero is not written.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}

}  // namespace

std::int16_t pcm_f32_to_i16(float sample) {
  // Must come before the clamp, which lets NaN through, and converting NaN to an integer is
  // undefined.
  if (std::isnan(sample)) return 0;
  // 0.5 becomes 16383.5 and then 16383; -1 and anything below it give -32767.
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

void write_wav_header(std::vector<std::uint8_t>& out, std::uint32_t sample_rate,
                      std::uint32_t riff_size, std::uint32_t data_size) {
  out.reserve(out.size() + 44);
  put_tag(out, "RIFF");
  put_u32(out, riff_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);  // fmt chunk size
  put_u16(out, 1);   // PCM
  put_u16(out, 1);   // channels
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 2);  // bytes per second
  put_u16(out, 2);                // bytes per frame
  put_u16(out, 16);               // bits per sample
  put_tag(out, "data");
  put_u32(out, data_size);
}

void write_wav(std::vector<std::uint8_t>& out, std::span<const float> samples,
               std::uint32_t sample_rate) {
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36. For 1000 samples the sizes
  // are 2036 and 2000.
  write_wav_header(out, sample_rate, data_size + 36, data_size);
  out.reserve(out.size() + samples.size() * 2);
  for (float s : samples) put_u16(out, static_cast<std::uint16_t>(pcm_f32_to_i16(s)));
}

}  // namespace zorvi::audio
