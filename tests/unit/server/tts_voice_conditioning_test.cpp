/*
 * Follows a voice from its request entry to the tensor the model attends to. voice_source hands
 * back a preloaded tensor or encodes windows of wav files, and cross_attention_source adds the
 * no-voice source when guidance is on. The fixture supplies a tiny codec and conditioner with
 * random weights, two tone files and one preloaded voice, so the tests compare tensors with each
 * other and not with fixed values.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio/wav.h"
#include "base/error.h"
#include "model/testing/codec_weights.h"
#include "model/testing/lm_weights.h"
#include "server/tts/voice_source.h"
#include "tests/unit/model/lm_test_weights.h"
#include "tts_test_support.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDim = 8;
constexpr std::int64_t kSpeakers = 2;

// The codec's and the conditioner's tensors go into one list, so the fixture can open the same
// weights for both.
zorvi::testing::WeightList conditioner_tensors(const YenoConfig& cfg) {
  zorvi::testing::WeightList list;
  zorvi::testing::add_codec_tensors(list, cfg);
  zorvi::testing::add_speaker_conditioner_tensors(list, kDim, cfg.seanet.dimension);
  return list;
}

void write_tone_wav(const fs::path& path, float hz) {
  // 48000 samples are two seconds at 24 kHz, well over the quarter second window the fixture
  // reads.
  std::vector<float> samples(48000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / 24000.0f);
  }
  std::vector<std::uint8_t> bytes;
  audio::write_wav(bytes, samples, 24000);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class TtsVoiceConditioning : public ::testing::Test {
 protected:
  TtsVoiceConditioning()
      : codec_cfg_(zorvi::testing::tiny_yeno_config(4)),
        weights_(conditioner_tensors(codec_cfg_)),
        conditioner_(Yeno::create(codec_cfg_, weights_.open()), kDim, kSpeakers, at::kFloat,
                     weights_.open()) {
    write_tone_wav(dir_.path() / "a.wav", 220.0f);
    write_tone_wav(dir_.path() / "b.wav", 330.0f);
    // This has the frame count of the no-voice source, which the guidance test needs for stacking.
    preloaded_.emplace("calm", at::randn({1, kSpeakers * kEmptySourceFramesPerSpeaker, kDim}));
  }

  at::Tensor source(std::optional<std::string> voice,
                    std::optional<std::vector<std::string>> voices) {
    // A window of 0.25 s at 24000 Hz is 6000 samples.
    return voice_source(preloaded_, {dir_.path(), 24000, 0.25, c10::kCPU}, conditioner_, voice,
                        voices);
  }

  testing::ScratchDir dir_;
  // codec_cfg_, weights_ and conditioner_ are initialized in this order, each from the ones before
  // it, so they must not be reordered.
  YenoConfig codec_cfg_;
  zorvi::testing::TempWeights weights_;
  SpeakerWavsConditioner conditioner_;
  VoiceTable preloaded_;
};

TEST_F(TtsVoiceConditioning, FilesAreEncodedPreloadedVoicesAreShared) {
  const at::Tensor single = source("a.wav", std::nullopt);
  ASSERT_EQ(single.dim(), 3);
  EXPECT_EQ(single.size(0), 1);
  EXPECT_EQ(single.size(2), kDim);
  // One file fills both speaker slots; a one-entry list leaves the second to the padding.
  EXPECT_TRUE(single.equal(source(std::nullopt, std::vector<std::string>{"a.wav", "a.wav"})));
  EXPECT_FALSE(single.equal(source(std::nullopt, std::vector<std::string>{"a.wav"})));
  EXPECT_FALSE(single.equal(source(std::nullopt, std::vector<std::string>{"a.wav", "b.wav"})));
  // is_same asks for the very same tensor, so a copy with equal values would fail.
  EXPECT_TRUE(source("calm", std::nullopt).is_same(preloaded_.at("calm")));
  try {
    source(std::nullopt, std::vector<std::string>{});
    // Reached only when the call returns; a gtest failure is recorded here and does not end up in
    // the catch.
    ADD_FAILURE() << "an empty list was encoded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "empty speakers in encode");
  }
}

TEST_F(TtsVoiceConditioning, GuidanceStacksTheNoVoiceSource) {
  const at::Tensor calm = preloaded_.at("calm");
  // Without guidance the voice passes through untouched, with a batch of one.
  EXPECT_TRUE(cross_attention_source(calm, false, conditioner_).is_same(calm));
  const at::Tensor both = cross_attention_source(calm, true, conditioner_);
  // With guidance the batch is two: row 0 is the voice and row 1 the no-voice source.
  ASSERT_EQ(both.sizes(), (at::IntArrayRef{2, kSpeakers * kEmptySourceFramesPerSpeaker, kDim}));
  EXPECT_TRUE(both[0].equal(calm[0]));
  EXPECT_TRUE(both[1].equal(conditioner_.empty_source()[0]));
  // A file window shorter than the no-voice source cannot be stacked on it.
  EXPECT_THROW(cross_attention_source(source("a.wav", std::nullopt), true, conditioner_), Error);
}

}  // namespace
}  // namespace zorvi::server
