// The whole codec: frame arithmetic of the shipped strides, chunk invariance against the
// whole-signal encoding, batch slots under masks and resets, codes from outside, loading.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <fstream>

#include "codec_test_support.h"
#include "base/error.h"
#include "tests/unit/support/error_of.h"
#include "model/testing/codec_weights.h"
#include "model/yeno.h"

namespace zorvi {
namespace {

using testing::error_of;
using testing::kNoError;

// These empty fixtures only give the tests separate suite names; each one inherits the switch to
// one kernel thread in SetUp and its undoing in TearDown.
class CodecYenoConfig : public codec_test::OneThreadTest {};
class CodecYeno : public codec_test::OneThreadTest {};
class CodecYenoBatched : public codec_test::OneThreadTest {};
class CodecYenoLoad : public codec_test::OneThreadTest {};

using codec_test::compare_codes;
using codec_test::feed_in_chunks;
using codec_test::stable_frames;
using codec_test::test_signal;
using codec_test::weights_of;

// Built on first use and kept until the process exits, so the scratch file is written once. The
// fixed seed gives every tiny codec the same weights, which the bit-for-bit comparisons between
// two codecs below depend on.
const ModelWeights& tiny_weights() {
  static const ModelWeights weights =
      weights_of(testing::codec_tensor_list(testing::tiny_yeno_config()), 5);
  return weights;
}

// Each call starts a new stream at its beginning; tests use a second call wherever they need a
// codec that has seen no input.
Yeno tiny_codec() {
  return Yeno::create(testing::tiny_yeno_config(), tiny_weights());
}
Yeno tiny_batched_codec(int64_t slots) {
  return Yeno::new_batched(slots, testing::tiny_yeno_config(), tiny_weights());
}

const ModelWeights& narrow_standard_weights() {
  static const ModelWeights weights =
      weights_of(testing::codec_tensor_list(testing::narrow_standard_yeno_config()), 6);
  return weights;
}

// Takes the codec by reference because its stream state moves on: a second call continues the
// signal where the first stopped, unless the codec is reset in between. Steps that complete no
// frame add nothing, so input shorter than a frame gives an undefined tensor.
at::Tensor encode_all(Yeno& codec, const at::Tensor& pcm, int64_t chunk,
                      const StreamMask& mask = {}) {
  return feed_in_chunks(pcm, chunk,
                        [&](const StreamTensor& s) { return codec.encode_step(s, mask); });
}

// The last axis of codes counts frames, so `chunk` is in code columns here, not samples: with the
// tiny codec a chunk of 1 yields 24 samples of audio.
at::Tensor decode_all(Yeno& codec, const at::Tensor& codes, int64_t chunk,
                      const StreamMask& mask = {}) {
  return feed_in_chunks(codes, chunk,
                        [&](const StreamTensor& s) { return codec.decode_step(s, mask); });
}

TEST_F(CodecYenoConfig, StandardValues) {
  const auto standard = YenoConfig::standard();
  EXPECT_EQ(standard.num_codebooks, 16);
  EXPECT_EQ(YenoConfig::standard(8).num_codebooks, 8);
  EXPECT_EQ(standard.downsample_stride(), 2);
  // With the stride of 2 above, one code frame spans two latent frames of 960 samples each; the
  // shipped-arithmetic test below counts on both numbers.
  EXPECT_EQ(standard.frame_size(), 1920);
  EXPECT_EQ(standard.seanet.dimension, 512);
  EXPECT_EQ(standard.transformer.context, 250u);
  EXPECT_TRUE(standard.transformer.conv_layout);
  EXPECT_EQ(testing::tiny_yeno_config().frame_size(), 24);
}

TEST_F(CodecYeno, ShippedFrameArithmetic) {
  const auto config = testing::narrow_standard_yeno_config(8);
  auto codec = Yeno::create(config, narrow_standard_weights());
  auto codes = codec.encode_step(StreamTensor(test_signal(1, 1, 1920, 1)), {});
  ASSERT_TRUE(codes.has_value());
  EXPECT_EQ(codes.value().sizes(), (std::vector<int64_t>{1, 8, 1}));
  // Continues the stream of the step above: 3840 samples are two whole frames, so two code columns
  // come out of a single step.
  EXPECT_EQ(codec.encode_step(StreamTensor(test_signal(1, 1, 3840, 2)), {}).value().size(-1), 2);
  auto audio = codec.decode_step(codes, {});
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio.value().sizes(), (std::vector<int64_t>{1, 1, 1920}));
  // An empty input is a legal step in both directions and yields an empty output, not an error.
  EXPECT_FALSE(codec.decode_step(StreamTensor(), {}).has_value());
  EXPECT_FALSE(codec.encode_step(StreamTensor(), {}).has_value());

  // Starts again from an empty stream, so that the two halves below are the only input: 960
  // samples make one latent frame, the downsampler needs two, and only the second step completes a
  // code frame.
  codec.reset_state();
  EXPECT_FALSE(codec.encode_step(StreamTensor(test_signal(1, 1, 960, 3)), {}).has_value());
  EXPECT_EQ(codec.encode_step(StreamTensor(test_signal(1, 1, 960, 4)), {}).value().size(-1), 1);

  // One second: 25 latent frames, downsampled to the next whole code frame.
  EXPECT_EQ(codec.encode_latent(test_signal(1, 1, 24000, 5)).sizes(),
            (std::vector<int64_t>{1, 16, 13}));
}

class CodecYenoChunks : public codec_test::OneThreadParamTest<int64_t> {};

// Streamed codes equal the codes of the whole-signal latent on every completed frame that is
// not on a quantiser tie.
TEST_P(CodecYenoChunks, EncodingAgreesWithTheWholeSignal) {
  auto codec = tiny_codec();
  const int64_t frame = codec.config().frame_size();
  // 60 whole frames and 13 spare samples, 1453 in all. The spare ones never fill a frame, so the
  // stream must give exactly 60 columns for every chunk size.
  auto pcm = test_signal(2, 1, 60 * frame + 13, 7);
  auto streamed = encode_all(codec, pcm, GetParam());
  ASSERT_EQ(streamed.sizes(), (std::vector<int64_t>{2, 4, 60}));

  // A new codec computes the latent from the whole signal. The cut to 60 columns drops any column
  // made from the 13 spare samples, which the stream has no counterpart for.
  auto latent = tiny_codec().encode_latent(pcm).narrow(-1, 0, 60);
  auto stable = stable_frames(codec.quantizer(), latent);
  auto agreement = compare_codes(streamed, codec.quantizer().encode(latent), stable);
  // Keeps the mismatch check from passing on an almost empty selection: of the 2 x 60 = 120
  // positions, at least 97 must be stable.
  EXPECT_GT(agreement.stable_share, 0.8);
  EXPECT_EQ(agreement.mismatches, 0);
}

TEST_P(CodecYenoChunks, DecodingInChunksGivesTheSameAudio) {
  auto codec = tiny_codec();
  auto codes = encode_all(codec, test_signal(1, 1, 30 * 24, 8), 0);
  auto whole = decode_all(codec, codes, 0);
  ASSERT_EQ(whole.sizes(), (std::vector<int64_t>{1, 1, 30 * 24}));
  // The whole decoding has already moved the decoder 30 frames on; without the reset the chunked
  // run would continue that stream instead of repeating it.
  codec.reset_state();
  // The same chunk sizes, counted in code columns (960 is more than the 30 there are).
  EXPECT_TRUE(at::allclose(decode_all(codec, codes, GetParam()), whole, 1e-4, 1e-4));
}

// For the tiny frame of 24 samples: 1 is far below a frame, 7 does not divide it, 960 is 40 whole
// frames and 0 passes everything in one step. As code columns, 7 splits 30 into four chunks of 7
// and one of 2.
INSTANTIATE_TEST_SUITE_P(Samples, CodecYenoChunks, ::testing::Values(1, 7, 960, 0));

TEST_F(CodecYeno, ResetStateReplaysTheSameStream) {
  auto codec = tiny_codec();
  auto pcm = test_signal(1, 1, 20 * 24, 9);
  auto first = encode_all(codec, pcm, 24);
  auto audio = decode_all(codec, first, 1);
  codec.reset_state();
  // Exact equality is fair here because both runs use the same chunk sizes and so the same
  // arithmetic; runs with different chunking are compared with a tolerance instead.
  EXPECT_TRUE(at::equal(encode_all(codec, pcm, 24), first));
  EXPECT_TRUE(at::equal(decode_all(codec, first, 1), audio));
}

// Sessions copy a pristine codec and reset the copy; nothing the copy does may reach the
// original's stream.
TEST_F(CodecYeno, ResetCopyLeavesTheOriginalStreamAlone) {
  auto original = tiny_batched_codec(2);
  // Receives the same input as the original but is never copied, so it shows what the original's
  // stream should give.
  auto reference = tiny_batched_codec(2);
  StreamMask all({true, true}, at::kCPU);
  auto pcm = test_signal(2, 1, 8 * 24, 12);
  auto codes = at::ones({2, 4, 3}, at::kLong);
  // Both codecs are taken four frames into encoding and three columns into decoding first, so the
  // copy below starts from state that is already in use.
  for (auto* codec : {&original, &reference}) {
    encode_all(*codec, pcm.narrow(-1, 0, 4 * 24), 24, all);
    decode_all(*codec, codes, 1, all);
  }
  {
    // The copy goes through both kinds of reset with other input in between, so a buffer shared
    // with the original and written in place would show up in the comparison after this block.
    Yeno copy = original;
    copy.reset_batch_idx(0, 2);
    copy.reset_batch_idx(1, 2);
    encode_all(copy, test_signal(2, 1, 4 * 24, 13), 24, all);
    decode_all(copy, codes + 2, 1, all);
    copy.reset_state();
  }
  // The original goes on with the last four frames of its own signal; any trace of the copy would
  // make it differ from the reference.
  EXPECT_TRUE(at::equal(encode_all(original, pcm.narrow(-1, 4 * 24, 4 * 24), 24, all),
                        encode_all(reference, pcm.narrow(-1, 4 * 24, 4 * 24), 24, all)));
  EXPECT_TRUE(at::equal(decode_all(original, codes, 1, all), decode_all(reference, codes, 1, all)));
}

// ---------------------------------------------------------------------------------------------
// Batch slots

TEST_F(CodecYenoBatched, SlotsAgreeWithSingleStreamCodecs) {
  constexpr int64_t kSlots = 3;
  auto batched = tiny_batched_codec(kSlots);
  auto pcm = test_signal(kSlots, 1, 24 * 24, 10);
  StreamMask all({true, true, true}, at::kCPU);
  auto codes = encode_all(batched, pcm, 24, all);
  auto audio = decode_all(batched, codes, 1, all);
  for (int64_t slot = 0; slot < kSlots; ++slot) {
    auto single = tiny_codec();
    auto own = pcm.narrow(0, slot, 1);
    auto own_codes = encode_all(single, own, 24);
    // Used only to find the frames that are not on a tie; it comes from another new codec, since
    // `single` is in the middle of its stream.
    auto latent = tiny_codec().encode_latent(own);
    auto stable = stable_frames(single.quantizer(), latent.narrow(-1, 0, own_codes.size(-1)));
    auto agreement = compare_codes(codes.narrow(0, slot, 1), own_codes, stable);
    EXPECT_EQ(agreement.mismatches, 0) << slot;
    // The single codec decodes the batched codes, not its own, so both decoders get identical
    // input even where a tie gave different codes. The tolerance allows for rounding that changes
    // with the batch size.
    EXPECT_TRUE(at::allclose(audio.narrow(0, slot, 1),
                             decode_all(single, codes.narrow(0, slot, 1), 1), 1e-4, 1e-4))
        << slot;
  }
}

// A slot paused for a step (and handed garbage) continues exactly where it stopped.
TEST_F(CodecYenoBatched, MaskedSlotKeepsItsStateBitForBit) {
  auto paused = tiny_batched_codec(4);
  auto reference = tiny_batched_codec(4);
  // The same seed gives the same samples, so both codecs can be handed equal frames by separate
  // calls.
  auto frame = [](uint64_t seed) { return StreamTensor(test_signal(4, 1, 24, seed)); };
  StreamMask all({true, true, true, true}, at::kCPU);
  StreamMask only2({false, false, true, false}, at::kCPU);
  auto codes = at::zeros({4, 4, 1}, at::kLong);
  for (uint64_t i = 0; i < 3; ++i) {
    paused.encode_step(frame(i), all);
    reference.encode_step(frame(i), all);
    paused.decode_step(StreamTensor(codes + static_cast<int64_t>(i)), all);
    reference.decode_step(StreamTensor(codes + static_cast<int64_t>(i)), all);
  }
  // An extra step for `paused` alone: all four slots receive data, but the mask lets only slot 2
  // advance.
  paused.encode_step(frame(50), only2);
  paused.decode_step(StreamTensor(codes + 9), only2);

  auto after = paused.encode_step(frame(3), all).value();
  auto expected = reference.encode_step(frame(3), all).value();
  auto audio_after = paused.decode_step(StreamTensor(codes + 3), all).value();
  auto audio_expected = reference.decode_step(StreamTensor(codes + 3), all).value();
  // Slot 2 is left out because it took the extra step and is now ahead of the reference.
  for (int64_t slot : {0, 1, 3}) {
    EXPECT_TRUE(at::equal(after.select(0, slot), expected.select(0, slot))) << slot;
    EXPECT_TRUE(at::equal(audio_after.select(0, slot), audio_expected.select(0, slot))) << slot;
  }
  // Shows that the masked step really ran; if it had been ignored for every slot, the checks above
  // would pass as well. Audio is compared because codes are discrete and could coincide.
  EXPECT_FALSE(at::equal(audio_after.select(0, 2), audio_expected.select(0, 2)));
}

TEST_F(CodecYenoBatched, ResetBatchIdxRestartsOnlyItsSlot) {
  auto codec = tiny_batched_codec(2);
  auto untouched = tiny_batched_codec(2);
  auto pcm = test_signal(2, 1, 12 * 24, 11);
  StreamMask all({true, true}, at::kCPU);
  // The full 12 frames without a reset; columns 6 to 11 are what slot 0 must still produce after
  // its neighbour restarts.
  auto codes = encode_all(untouched, pcm, 24, all);

  auto prefix = [](const at::Tensor& t, int64_t n) { return t.narrow(-1, 0, n); };
  encode_all(codec, prefix(pcm, 6 * 24), 24, all);
  decode_all(codec, prefix(codes, 6), 1, all);
  // Restarts slot 1 of 2 after six frames, in the middle of both the encoder's and the decoder's
  // stream.
  codec.reset_batch_idx(1, 2);

  // Slot 0 goes on as if nothing happened.
  auto rest = pcm.narrow(-1, 6 * 24, 6 * 24);
  auto codes_after = encode_all(codec, rest, 24, all);
  EXPECT_TRUE(at::equal(codes_after.select(0, 0), codes.select(0, 0).narrow(-1, 6, 6)));
  auto later_codes = codes.narrow(-1, 6, 6);
  auto audio_after = decode_all(codec, later_codes, 1, all);
  // Decodes the same twelve columns with no reset, as the expected audio for slot 0 and, further
  // down, as the audio slot 1 must no longer match.
  auto reference = tiny_batched_codec(2);
  decode_all(reference, prefix(codes, 6), 1, all);
  auto audio_reference = decode_all(reference, later_codes, 1, all);
  EXPECT_TRUE(at::equal(audio_after.select(0, 0), audio_reference.select(0, 0)));

  // Slot 1 decodes like a fresh stream (restarted decoder transformer, zeroed tails) once past
  // its first frames, where the zeroed overlap tails lack the bias a fresh stream never had to add.
  auto fresh = tiny_batched_codec(2);
  auto fresh_audio = decode_all(fresh, later_codes, 1, all);
  // Takes slot 1 and drops its first 48 samples, two tiny frames; of the 6 x 24 = 144 samples, 96
  // are left to compare.
  auto past_first = [](const at::Tensor& t) {
    return t.select(0, 1).narrow(-1, 48, t.size(-1) - 48);
  };
  EXPECT_TRUE(at::allclose(past_first(audio_after), past_first(fresh_audio), 1e-5, 1e-5));
  // Without this, a reset that did nothing could go unnoticed if the old context hardly affected
  // the audio.
  EXPECT_FALSE(at::allclose(past_first(audio_after), past_first(audio_reference), 1e-3, 1e-3));

  EXPECT_EQ(error_of([&] { codec.reset_batch_idx(5, 2); }),
            "batch_idx 5 is out of bounds for last_reset_pos");
  // The whole-signal encoding needs the streaming form.
  EXPECT_NE(error_of([&] { codec.encode_latent(pcm); }), kNoError);
}

// ---------------------------------------------------------------------------------------------
// Codes from outside, loading

TEST_F(CodecYeno, OutOfRangeCodesAreRefusedAndChangeNothing) {
  auto codec = tiny_codec();
  auto fresh = tiny_codec();
  auto good = at::ones({1, 4, 1}, at::kLong);
  auto bad = good.clone();
  // Entries run from 0 to 31, so 32 is the first invalid code. It sits in the third codebook among
  // valid ones, so a check of the first codebook alone would miss it.
  bad[0][2][0] = 32;
  EXPECT_EQ(error_of([&] { codec.decode_step(StreamTensor(bad), {}); }),
            "code 32 is out of range for a codebook of 32 entries");
  // `fresh` never saw the bad codes; equal audio means the refused step left the decoder's state
  // as it was.
  EXPECT_TRUE(at::equal(codec.decode_step(StreamTensor(good), {}).value(),
                        fresh.decode_step(StreamTensor(good), {}).value()));
}

TEST_F(CodecYenoLoad, ReadsAFixtureFileAndNamesBadTensors) {
  testing::TempDir dir;
  const auto config = testing::narrow_standard_yeno_config(8);
  auto list = testing::codec_tensor_list(config);
  auto path = dir.file("codec.safetensors");
  testing::write_random_weights(path, list, 3);
  auto weights = ModelWeights::open(path, at::kFloat, at::kCPU);
  auto codec = Yeno::create(config, weights);
  EXPECT_EQ(codec.encode_step(StreamTensor(test_signal(1, 1, 1920, 1)), {}).value().size(1), 8);

  // The same layout under a prefix inside a larger file.
  auto nested = testing::codec_tensor_list(
      config, "condition_provider.conditioners.speaker_wavs.compression_model");
  auto nested_path = dir.file("lm.safetensors");
  testing::write_random_weights(nested_path, nested, 3);
  EXPECT_EQ(
      error_of([&] {
        Yeno::create(
            config,
            ModelWeights::open(nested_path, at::kFloat, at::kCPU)
                .push_prefix("condition_provider.conditioners.speaker_wavs.compression_model"));
      }),
      kNoError);

  auto missing = list;
  // Removes a single tensor, so the error must come from it, and the message has to carry its full
  // name for the user to find it.
  missing.remove("quantizer.rvq_rest.vq.layers.3._codebook.cluster_usage");
  testing::write_random_weights(path, missing, 3);
  auto message =
      error_of([&] { Yeno::create(config, ModelWeights::open(path, at::kFloat, at::kCPU)); });
  EXPECT_NE(message.find("quantizer.rvq_rest.vq.layers.3._codebook.cluster_usage"),
            std::string::npos)
      << message;

  // Starts from the complete list, not from `missing`, so that the wrong shape is the only defect.
  auto misshaped = list;
  misshaped.reshape("upsample.convtr.convtr.convtr.weight", {16, 1, 3});
  testing::write_random_weights(path, misshaped, 3);
  message = error_of([&] { Yeno::create(config, ModelWeights::open(path, at::kFloat, at::kCPU)); });
  EXPECT_NE(message.find("upsample.convtr.convtr.convtr.weight"), std::string::npos) << message;

  // Yeno::load builds the shipped configuration: this narrow file does not fit it.
  message = error_of([&] { Yeno::load(path.string(), 8, at::kCPU); });
  EXPECT_NE(message, kNoError);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded below.
  std::ofstream(dir.file("junk.safetensors")) << "not a weight file";
  EXPECT_NE(error_of([&] { Yeno::load(dir.file("junk.safetensors").string(), 8, at::kCPU); }),
            kNoError);
  EXPECT_NE(error_of([&] { Yeno::load(dir.file("absent.safetensors").string(), 8, at::kCPU); }),
            kNoError);
}

}  // namespace
}  // namespace zorvi
