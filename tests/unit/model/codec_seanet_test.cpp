// Convolutional encoder and decoder: chunked steps against the whole-signal pass, frame counts
// of the shipped strides, and the weight layout they read.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "codec_test_support.h"
#include "base/error.h"
#include "tests/unit/support/error_of.h"
#include "model/seanet.h"
#include "model/testing/codec_weights.h"

namespace zorvi {
namespace {

using testing::error_of;

// Runs the convolutional encoder and decoder on small configurations with generated weights,
// comparing results between ways of feeding the same signal. A step carries state from one call to
// the next, so tests that compare two histories create two objects from the same weights. The
// encoder also has a forward pass over a whole signal, which serves as the reference for its
// steps. Encoder weights are read under the "encoder" prefix and decoder weights under "decoder",
// so the matching prefix is pushed before creation.
class CodecSeaEncoder : public codec_test::OneThreadTest {};
class CodecSeaNet : public codec_test::OneThreadTest {};

using codec_test::feed_in_chunks;
using codec_test::test_signal;
using codec_test::weights_of;

// One network layout to test; the name ends up in the test's name, and the other fields replace
// the seanet settings they are named after.
struct Variant {
  const char* name;
  bool identity_skip;
  int64_t unnormed_outer_blocks;
  int64_t residual_layers;
};

// Everything but the three overridden fields stays as in the tiny configuration. The tensor list
// must be built from the returned configuration, since the layout decides which tensors the
// network looks for.
YenoConfig variant_config(const Variant& v) {
  auto c = testing::tiny_yeno_config();
  c.seanet.identity_skip = v.identity_skip;
  c.seanet.unnormed_outer_blocks = v.unnormed_outer_blocks;
  c.seanet.residual_layers = v.residual_layers;
  return c;
}

class CodecSeaEncoderChunks : public codec_test::OneThreadParamTest<std::tuple<Variant, int64_t>> {
};

TEST_P(CodecSeaEncoderChunks, StepsAgreeWithForwardOnCompletedFrames) {
  const auto [variant, chunk] = GetParam();
  const auto config = variant_config(variant);
  auto encoder = SeaEncoder::create(
      config.seanet, weights_of(testing::codec_tensor_list(config)).push_prefix("encoder"));
  const int64_t hop = config.seanet.hop_length();
  // The 5 samples past 200 hops make the two passes differ in length: forward also returns a frame
  // for the incomplete hop, giving 201, while steps return the 200 completed ones.
  auto x = test_signal(2, 1, 200 * hop + 5, 1);
  auto whole = encoder.forward(x);
  ASSERT_EQ(whole.size(-1), 201);
  ASSERT_EQ(whole.size(1), config.seanet.dimension);
  auto streamed =
      feed_in_chunks(x, chunk, [&](const StreamTensor& s) { return encoder.step(s, {}); });
  ASSERT_EQ(streamed.size(-1), 200);
  // The comparison stops at frame 200, because the last frame of the whole pass has no streamed
  // counterpart.
  EXPECT_TRUE(at::allclose(streamed, whole.narrow(-1, 0, 200), 1e-4, 1e-4))
      << (streamed - whole.narrow(-1, 0, 200)).abs().max().item<float>();
}

INSTANTIATE_TEST_SUITE_P(Layouts, CodecSeaEncoderChunks,
                         ::testing::Combine(::testing::Values(Variant{"plain", true, 0, 1},
                                                              Variant{"shortcut_unnormed", false, 1,
                                                                      2}),
                                            ::testing::Values(1, 7, 960, 0)),
                         [](const auto& info) {
                           // Gives names such as plain_7 or shortcut_unnormed_960. GoogleTest
                           // needs them unique and made of letters, digits and underscores, so a
                           // new variant name must keep to that.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(CodecSeaEncoder, ForwardLeavesTheStreamingStateAlone) {
  const auto config = testing::tiny_yeno_config();
  auto encoder = SeaEncoder::create(
      config.seanet, weights_of(testing::codec_tensor_list(config)).push_prefix("encoder"));
  auto x = test_signal(1, 1, 240, 2);
  auto first = encoder.step(StreamTensor(x), {}).value();
  encoder.forward(test_signal(1, 1, 480, 3));
  // A reset takes the encoder back to the start of a stream, so the same 240 samples must give the
  // first output again, bit for bit.
  encoder.reset_state();
  EXPECT_TRUE(at::equal(encoder.step(StreamTensor(x), {}).value(), first));
}

class CodecSeaDecoderChunks : public codec_test::OneThreadParamTest<int64_t> {};

// The decoder has no whole-signal pass: the reference is one step over every frame.
TEST_P(CodecSeaDecoderChunks, ChunkedFramesGiveTheSameAudio) {
  // Two decoders share the weights but keep separate streaming state, so the reference step does
  // not disturb the chunked run.
  const auto config = testing::tiny_yeno_config();
  auto weights = weights_of(testing::codec_tensor_list(config)).push_prefix("decoder");
  auto reference = SeaDecoder::create(config.seanet, weights);
  auto decoder = SeaDecoder::create(config.seanet, weights);
  auto latent = test_signal(2, config.seanet.dimension, 40, 4);
  auto whole = reference.step(StreamTensor(latent), {}).value();
  // A latent frame turns into one hop of single-channel audio, so 40 frames give 40 * hop samples
  // for both slots.
  ASSERT_EQ(whole.sizes(), (std::vector<int64_t>{2, 1, 40 * config.seanet.hop_length()}));
  auto streamed = feed_in_chunks(latent, GetParam(),
                                 [&](const StreamTensor& s) { return decoder.step(s, {}); });
  EXPECT_TRUE(at::allclose(streamed, whole, 1e-4, 1e-4));
}

// The 40 frames do not divide evenly by 3 or 7, so those runs also cover a chunk of a different
// size.
INSTANTIATE_TEST_SUITE_P(Frames, CodecSeaDecoderChunks, ::testing::Values(1, 3, 7));

TEST_F(CodecSeaNet, ShippedStridesGiveTwoLatentFramesPer1920Samples) {
  const auto config = testing::narrow_standard_yeno_config();
  // The frame counts below rest on this hop: 1920 / 960 = 2 latent frames per step.
  ASSERT_EQ(config.seanet.hop_length(), 960);
  auto weights = weights_of(testing::codec_tensor_list(config));
  auto encoder = SeaEncoder::create(config.seanet, weights.push_prefix("encoder"));
  auto decoder = SeaDecoder::create(config.seanet, weights.push_prefix("decoder"));
  // The steps follow one another on the same encoder and decoder, so the counts must hold with
  // state carried over as well as at the start.
  for (int step = 0; step < 3; ++step) {
    auto latent = encoder.step(StreamTensor(test_signal(1, 1, 1920, step)), {});
    ASSERT_TRUE(latent.has_value());
    EXPECT_EQ(latent.value().size(-1), 2);
    // The encoder's result goes straight into the decoder, and 2 frames must come back as the 1920
    // samples that went in.
    auto audio = decoder.step(latent, {});
    EXPECT_EQ(audio.value().sizes(), (std::vector<int64_t>{1, 1, 1920}));
  }
  // A single hop is enough for a frame, since the steps before it consumed whole hops and left no
  // partial one waiting.
  EXPECT_EQ(encoder.step(StreamTensor(test_signal(1, 1, 960, 9)), {}).value().size(-1), 1);
  // An empty input gives an empty output and is not an error.
  EXPECT_FALSE(encoder.step(StreamTensor(), {}).has_value());
  // 5760 samples are exactly 6 hops, so forward adds no extra frame here.
  EXPECT_EQ(encoder.forward(test_signal(1, 1, 1920 * 3, 5)).size(-1), 6);
}

TEST_F(CodecSeaNet, LoadingReadsTheIndexedLayoutAndNamesWhatIsMissing) {
  auto config = testing::tiny_yeno_config();
  // The list is changed by name before loading, and the message must carry the full path,
  // including the pushed "encoder" prefix.
  auto list = testing::codec_tensor_list(config);
  // Index 3 is the encoder's first strided convolution; index 2 is an activation (no tensors).
  list.remove("encoder.model.3.conv.conv.weight_v");
  auto message =
      error_of([&] { SeaEncoder::create(config.seanet, weights_of(list).push_prefix("encoder")); });
  EXPECT_NE(message.find("encoder.model.3.conv.conv.weight_v"), std::string::npos) << message;

  auto shortcut_config = config;
  // Without identity skips the decoder expects shortcut tensors, but the list is built from the
  // unchanged configuration and has none.
  shortcut_config.seanet.identity_skip = false;
  message = error_of([&] {
    SeaDecoder::create(shortcut_config.seanet,
                       weights_of(testing::codec_tensor_list(config)).push_prefix("decoder"));
  });
  EXPECT_NE(message.find("shortcut"), std::string::npos) << message;

  auto lstm = config;
  lstm.seanet.lstm_layers = 1;
  // This list already lacks a tensor and no prefix is pushed, yet the message is about the lstm:
  // the configuration is checked before any weight is looked up.
  EXPECT_EQ(error_of([&] { SeaEncoder::create(lstm.seanet, weights_of(list)); }),
            "seanet lstm is not supported");
  EXPECT_EQ(error_of([&] { SeaDecoder::create(lstm.seanet, weights_of(list)); }),
            "seanet lstm is not supported");
}

TEST_F(CodecSeaNet, MaskedSlotKeepsItsEncoderState) {
  const auto config = testing::tiny_yeno_config();
  auto weights = weights_of(testing::codec_tensor_list(config)).push_prefix("encoder");
  auto paused = SeaEncoder::create(config.seanet, weights);
  auto reference = SeaEncoder::create(config.seanet, weights);
  const int64_t hop = config.seanet.hop_length();
  // Two slots of 4 whole hops, so every step ends on a frame boundary. Both encoders take the same
  // first step and differ only in the masked one.
  auto a = test_signal(2, 1, 4 * hop, 1);
  auto noise = test_signal(2, 1, 4 * hop, 2);
  auto b = test_signal(2, 1, 4 * hop, 3);
  paused.step(StreamTensor(a), {});
  reference.step(StreamTensor(a), {});
  // Slot 0 is paused for one step and handed garbage; its next output must not notice.
  paused.step(StreamTensor(noise), StreamMask({false, true}, at::kCPU));
  auto after_pause = paused.step(StreamTensor(b), {}).value();
  auto uninterrupted = reference.step(StreamTensor(b), {}).value();
  // Slot 0 was masked out, so its state must be exactly what the first step left, and the outputs
  // match bit for bit.
  EXPECT_TRUE(at::equal(after_pause.select(0, 0), uninterrupted.select(0, 0)));
  // Slot 1 did take in the noise, so its output has to differ. This shows that the masked step
  // really ran and that the mask works per slot.
  EXPECT_FALSE(at::equal(after_pause.select(0, 1), uninterrupted.select(0, 1)));
}

}  // namespace
}  // namespace zorvi
