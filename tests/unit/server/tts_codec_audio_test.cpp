#include "server/tts/codec_audio.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "model/testing/codec_weights.h"
#include "tests/unit/model/lm_test_weights.h"

namespace zorvi::server {
namespace {

// The shipped frame arithmetic (1920 samples per frame) with small widths and random weights.
struct Codec {
  Codec() : config(zorvi::testing::narrow_standard_yeno_config(8)), weights(tensors(config)) {}
  static zorvi::testing::WeightList tensors(const YenoConfig& cfg) {
    zorvi::testing::WeightList list;
    zorvi::testing::add_codec_tensors(list, cfg);
    return list;
  }
  Yeno make() const { return Yeno::create(config, weights.open()); }
  YenoConfig config;
  zorvi::testing::TempWeights weights;
};

// Codes inside the narrow codec's 64-entry codebooks.
std::vector<std::vector<std::uint32_t>> frames(std::size_t n) {
  std::vector<std::vector<std::uint32_t>> out(n, std::vector<std::uint32_t>(8));
  for (std::size_t f = 0; f < n; ++f) {
    for (std::size_t c = 0; c < 8; ++c)
      out[f][c] = static_cast<std::uint32_t>((f * 31 + c * 7) % 64);
  }
  return out;
}

TEST(TtsCodecAudio, PostedFramesDecodeToWholeFrames) {
  const Codec codec;
  for (const std::size_t n : {std::size_t{1}, std::size_t{25}, std::size_t{30}}) {
    Yeno yeno = codec.make();
    const std::vector<float> samples = decode_posted_frames(yeno, frames(n), c10::kCPU);
    EXPECT_EQ(samples.size(), n * 1920) << n;
    for (float s : samples) ASSERT_TRUE(std::isfinite(s));
  }
}

TEST(TtsCodecAudio, StreamDecoderGivesOneFramePerStep) {
  const Codec codec;
  const CodecFrameDecoder decode =
      stream_frame_decoder(std::make_shared<Yeno>(codec.make()), c10::kCPU);
  for (const auto& f : frames(3)) {
    const auto samples = decode(f);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->size(), 1920u);
  }
  // A code beyond the codebook fails the step as our Error, not the tensor library's.
  auto bad = frames(1)[0];
  bad[0] = 64;
  EXPECT_THROW(decode(bad), Error);
}

TEST(TtsCodecAudio, Refusals) {
  const Codec codec;
  Yeno yeno = codec.make();
  EXPECT_THROW(decode_posted_frames(yeno, {}, c10::kCPU), Error);
  // A code beyond the codebook is refused by the codec, as an Error.
  auto bad = frames(2);
  bad[1][3] = 64;
  EXPECT_THROW(decode_posted_frames(yeno, bad, c10::kCPU), Error);
  auto uneven = frames(2);
  uneven[1].pop_back();
  EXPECT_THROW(decode_posted_frames(yeno, uneven, c10::kCPU), Error);
}

}  // namespace
}  // namespace zorvi::server
