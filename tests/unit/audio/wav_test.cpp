/*
 * Tests writing mono 16-bit WAV data from float samples. pcm_f32_to_i16 converts one sample,
 * write_wav appends a 44-byte header and the converted samples to a byte vector, and
 * write_wav_header writes a header with sizes chosen by the caller. Most tests compare bytes at
 * fixed header offsets; the last one has sox and ffprobe read a finished file.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/unit/audio/test_support.h"

namespace zorvi::audio {
namespace {

// Reads a little-endian value. The bytes are widened before shifting, since a byte of 0x80 or more
// shifted by 24 would overflow int. There is no range check, so off + 3 must lie inside the
// vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  return std::uint32_t(b[off]) | std::uint32_t(b[off + 1]) << 8 | std::uint32_t(b[off + 2]) << 16 |
         std::uint32_t(b[off + 3]) << 24;
}

std::int16_t i16_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  // Going through uint16_t keeps the bit pattern, so bytes 0x01 0x80 become 0x8001 and read as
  // -32767.
  return std::int16_t(std::uint16_t(b[off] | b[off + 1] << 8));
}

// Samples are limited to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383, and -0.5 gives -16383. The scale is symmetric, so -32768 does not occur, even for minus
// infinity. NaN becomes silence.
TEST(PcmF32ToI16, ClampsScalesAndTruncates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {2.0f, 32767},
      {-2.0f, -32767},
      {0.0f, 0},
      {0.99999f, 32766},
      {1e-5f, 0},
      {-1e-5f, 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(pcm_f32_to_i16(c.in), c.out) << c.in;
}

TEST(WriteWav, EmptyFileIsTheHeaderAlone) {
  std::vector<std::uint8_t> out;
  write_wav(out, {}, 24000);
  // The RIFF size leaves out its own first 8 bytes, so an empty file says 36. 0xC0 0x5D is 24000,
  // and 0x80 0xBB is the byte rate, 48000 at 2 bytes a sample.
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
      ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0xC0, 0x5D, 0,   0,   0x80, 0xBB,
      0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
  EXPECT_EQ(out, expected);
}

TEST(WriteWav, SamplesFollowTheHeader) {
  std::vector<std::uint8_t> out = {0xEE};  // appends, keeping what was there
  const std::vector<float> samples = {1.0f, -1.0f, 2.0f, -2.0f, 0.0f};
  write_wav(out, samples, 16000);
  ASSERT_EQ(out.size(), 1 + 44 + 10u);
  EXPECT_EQ(out[0], 0xEE);
  // The leading 1 in these offsets skips the byte already in the vector. Five samples take 10
  // bytes, so the RIFF size is 36 + 10 = 46.
  EXPECT_EQ(u32_at(out, 1 + 4), 46u);
  EXPECT_EQ(u32_at(out, 1 + 24), 16000u);
  EXPECT_EQ(u32_at(out, 1 + 28), 32000u);
  EXPECT_EQ(u32_at(out, 1 + 40), 10u);
  const std::int16_t expected[] = {32767, -32767, 32767, -32767, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(i16_at(out, 1 + 44 + 2 * i), expected[i]);
}

TEST(WriteWav, OneSecondAt24k) {
  std::vector<std::uint8_t> out;
  write_wav(out, std::vector<float>(24000, 0.25f), 24000);
  EXPECT_EQ(out.size(), 48044u);
  EXPECT_EQ(u32_at(out, 4), 48036u);
  EXPECT_EQ(u32_at(out, 40), 48000u);
}

TEST(WriteWavHeader, WritesSizesAsGiven) {
  std::vector<std::uint8_t> out;
  // The sizes go in unchanged; adding 36 to this value would wrap around.
  write_wav_header(out, 24000, 0xFFFFFFFF, 0xFFFFFFFF);
  ASSERT_EQ(out.size(), 44u);
  EXPECT_EQ(u32_at(out, 4), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(out, 40), 0xFFFFFFFFu);
}

TEST(WriteWav, SoxAndFfprobeReadOurFiles) {
  test::ScratchDir dir;
  const auto tone = test::sine(440, 24000, 36000);
  std::vector<std::uint8_t> out;
  write_wav(out, tone, 24000);
  const auto path = dir / "tone.wav";
  test::write_bytes(path, out);

  const auto soxi = test::run_command("soxi " + test::quoted(path));
  ASSERT_EQ(soxi.status, 0) << soxi.output;
  EXPECT_NE(soxi.output.find("Channels       : 1"), std::string::npos) << soxi.output;
  EXPECT_NE(soxi.output.find("Sample Rate    : 24000"), std::string::npos) << soxi.output;
  EXPECT_NE(soxi.output.find("36000 samples"), std::string::npos) << soxi.output;
  EXPECT_NE(soxi.output.find("16-bit Signed Integer PCM"), std::string::npos) << soxi.output;
  // sox decodes the data too: the peak of a 0.5 tone.
  const auto stat = test::run_command("sox " + test::quoted(path) + " -n stat");
  ASSERT_EQ(stat.status, 0) << stat.output;
  // The crest of 0.5 is stored as 16383, and 16383 / 32768 is about 0.49997, so the printed value
  // starts with 0.49 and not 0.50.
  EXPECT_NE(stat.output.find("Maximum amplitude:     0.49"), std::string::npos) << stat.output;

  const auto probe = test::run_command(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
      test::quoted(path));
  ASSERT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output, "pcm_s16le,24000,1\n");
  // 36000 samples at 24 kHz last exactly 1.5 s.
  EXPECT_NEAR(test::ffprobe_duration(path), 1.5, 1e-6);
}

}  // namespace
}  // namespace zorvi::audio
