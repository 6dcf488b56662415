/*
 * Tests sample-rate conversion in fixed chunks. resample_chunks turns two rates into an input and
 * an output chunk size, and resample converts a whole buffer, padding the last chunk with zeros,
 * so output lengths are multiples of the output chunk. StreamResampler does the same work on
 * pieces: push() takes input as it arrives, and finish() must come last to flush the padded
 * remainder. Generated sine tones serve to check pitch, level and equality of the two routes.
 */
#include "audio/resample.h"

#include <gtest/gtest.h>

#include "audio/audio_error.h"
#include "tests/unit/audio/test_support.h"

namespace zorvi::audio {
namespace {

// The sizes are the reduced ratio of the rates, multiplied until the input chunk has at least 1024
// samples. 44100 to 24000 reduces to 147:80, and 7 is the smallest factor that suffices, giving
// 1029 and 560. 44101 shares no factor with 24000, so its chunk is a full second.
TEST(ResampleChunks, DerivedFromTheTwoRates) {
  struct Case {
    std::uint32_t in_rate, out_rate;
    std::size_t in, out;
  };
  const Case cases[] = {
      {48000, 24000, 1024, 512},    {44100, 24000, 1029, 560}, {22050, 24000, 1029, 1120},
      {16000, 24000, 1024, 1536},   {8000, 24000, 1024, 3072}, {24000, 24000, 1024, 1024},
      {44101, 24000, 44101, 24000},
  };
  for (const Case& c : cases) {
    const ResampleChunks chunks = resample_chunks(c.in_rate, c.out_rate);
    EXPECT_EQ(chunks.in, c.in) << c.in_rate;
    EXPECT_EQ(chunks.out, c.out) << c.in_rate;
  }
}

// The length is the number of input chunks, rounded up, times the output chunk. 44100 samples at
// 44100 Hz need 43 chunks of 1029, hence 43 * 560 = 24080 rather than 24000; no samples give no
// chunk.
TEST(Resample, OutputLengthIsWholeChunks) {
  struct Case {
    std::size_t len;
    std::uint32_t in_rate, out_rate;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, 48000, 24000, 0},         {1, 48000, 24000, 512},     {1024, 48000, 24000, 512},
      {1025, 48000, 24000, 1024},   {2048, 48000, 24000, 1024}, {44100, 44100, 24000, 24080},
      {16000, 16000, 24000, 24576}, {100, 8000, 24000, 3072},   {5000, 22050, 24000, 5600},
      {3000, 24000, 48000, 6144},
  };
  for (const Case& c : cases) {
    const auto out = resample(test::sine(300, c.in_rate, c.len), c.in_rate, c.out_rate);
    EXPECT_EQ(out.size(), c.expected) << c.len << " samples from " << c.in_rate;
  }
}

TEST(Resample, RefusesRatesItCannotServe) {
  struct Case {
    std::uint32_t in_rate, out_rate;
    const char* says;
  };
  // The last pair has a ratio close to 1, but consecutive numbers share no factor, so the chunk
  // could not be smaller than the rates themselves.
  const Case cases[] = {
      {0, 24000, "cannot resample from 0 Hz to 24000 Hz"},
      {24000, 0, "cannot resample from 24000 Hz to 0 Hz"},
      {1, 24000, "ratio"},
      {24000, 1, "ratio"},
      {4000000000u, 24000, "ratio"},
      {3999999999u, 4000000000u, "chunks too large"},
  };
  for (const Case& c : cases) {
    try {
      resample(std::vector<float>(10, 0.0f), c.in_rate, c.out_rate);
      ADD_FAILURE() << c.in_rate << " -> " << c.out_rate << " accepted";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), AudioError::Kind::ResamplerSetup);
      EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
    }
  }
}

TEST(Resample, ToneKeepsItsFrequency) {
  for (std::uint32_t in_rate : {44100u, 16000u}) {
    for (double frequency : {440.0, 1000.0, 3000.0}) {
      const auto tone = test::sine(frequency, in_rate, in_rate * 2);
      const auto out = resample(tone, in_rate, 24000);
      // Away from the filter's warm-up and the zero padding at the end.
      const double measured = test::tone_frequency(out, 24000, 2400, 24000 + 12000);
      EXPECT_NEAR(measured, frequency, frequency * 0.002) << in_rate << " Hz input";
    }
  }
}

TEST(Resample, KeepsTheLevelOfAPassbandTone) {
  const auto out = resample(test::sine(1000, 44100, 44100, 0.5f), 44100, 24000);
  float peak = 0;
  // At 24 kHz a 1000 Hz period is 24 samples, so some sample lies within 7.5 degrees of the crest
  // and reaches at least 0.4957, inside the tolerance.
  for (std::size_t i = 2400; i < 21600; ++i) peak = std::max(peak, std::abs(out[i]));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST(StreamResampler, PiecesGiveWhatTheWholeBufferGives) {
  struct Case {
    std::uint32_t in, out;
    std::size_t length, piece;
  };
  // Pieces range from one sample to more than a chunk, mostly out of step with chunk borders, and
  // one signal of 3 samples never fills a chunk before finish().
  const Case cases[] = {
      {48000, 24000, 48000, 1},     {48000, 24000, 48000, 1000},    {44100, 24000, 44100, 4410},
      {8000, 24000, 7999, 333},     {192000, 24000, 100000, 65535}, {16000, 24000, 3, 1},
      {22050, 24000, 22050, 22050}, {24000, 11025, 30001, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + ", pieces of " +
                 std::to_string(c.piece));
    const std::vector<float> signal = test::sine(440.0, c.in, c.length);
    StreamResampler resampler(c.in, c.out);
    std::vector<float> out;
    for (std::size_t at = 0; at < signal.size(); at += c.piece) {
      const std::size_t n = std::min(c.piece, signal.size() - at);
      resampler.push(std::span<const float>(signal).subspan(at, n), out);
    }
    resampler.finish(out);
    // Exact equality of floats: how the input is cut must not affect a single sample. push() and
    // finish() append to the same vector.
    EXPECT_EQ(out, resample(signal, c.in, c.out));
  }
  StreamResampler nothing(48000, 24000);
  std::vector<float> out;
  // With no input there is no remainder to pad, so finish() adds no chunk.
  nothing.finish(out);
  EXPECT_TRUE(out.empty());
  EXPECT_THROW(StreamResampler(0, 24000), AudioError);
}

}  // namespace
}  // namespace zorvi::audio
