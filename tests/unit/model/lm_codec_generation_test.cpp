// Generation end to end with a real (tiny, random-weight) codec: codes in, codes and PCM out.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "model/asr.h"
#include "model/lm.h"
#include "model/lm_generate_multistream.h"
#include "model/speaker_conditioner.h"
#include "model/testing/codec_weights.h"
#include "model/tts_streaming.h"
#include "tests/unit/model/lm_test_weights.h"

namespace zorvi {
namespace {

using testing::TempWeights;

// Codebooks in each audio stream. The conversation model handles two streams, the user's and its
// own, so it is built with 2 * 4 = 8, while the speech-to-text and text-to-speech models use 4.
constexpr int64_t kCodebooks = 4;

YenoConfig codec_config() {
  return testing::tiny_yeno_config(kCodebooks);
}

// One file with the language model, the codec under "codec" and the voice conditioner.
struct Models {
  explicit Models(LmConfig lm_cfg) : cfg(std::move(lm_cfg)), weights(tensors(cfg)) {}
  // Static because it runs in the constructor's initializer list, before the object is complete.
  // The conditioner tensors are added only with cross attention, since their width is the
  // cross-attention dimension.
  static testing::WeightList tensors(const LmConfig& cfg) {
    testing::WeightList list;
    testing::add_lm_tensors(list, cfg);
    testing::add_codec_tensors(list, codec_config(), "codec");
    if (cfg.transformer.cross_attention) {
      testing::add_speaker_conditioner_tensors(
          list, static_cast<int64_t>(cfg.transformer.cross_attention->dim),
          codec_config().seanet.dimension);
    }
    return list;
  }
  // Builds a new codec on each call, so an encoder and a decoder taken from the same models do not
  // share streaming state.
  Yeno codec() const { return Yeno::create(codec_config(), weights.open().pp("codec")); }
  // Must stay declared before weights: members are initialized in declaration order, and weights
  // is built from cfg.
  LmConfig cfg;
  TempWeights weights;
};

LmConfig lm_config(testing::SmallLmOptions options) {
  LmConfig cfg = testing::small_lm_config(options);
  // The extra id comes after the codec's own bins, so each code the codec can emit stays a valid
  // input and the last id is left over for the model.
  cfg.audio_vocab_size = static_cast<uint64_t>(codec_config().codebook_bins) + 1;
  return cfg;
}

// Builds a mono sine at 24000 samples per second, amplitude 0.2, shaped {batch 1, channel 1,
// samples}. A 480-sample tone therefore lasts 20 ms.
at::Tensor tone(int64_t samples, double freq) {
  return (0.2 * at::sin(at::arange(samples, at::kFloat) * (2 * M_PI * freq / 24000.0)))
      .view({1, 1, samples});
}

struct Output {
  std::vector<std::vector<uint32_t>> codes;
  at::Tensor pcm;
};

void expect_same(const Output& a, const Output& b) {
  EXPECT_EQ(a.codes, b.codes);
  // Comparing undefined tensors would be meaningless, so the helper returns here; a fatal
  // assertion leaves only this function, not the calling test.
  ASSERT_TRUE(a.pcm.defined() && b.pcm.defined());
  EXPECT_TRUE(at::equal(a.pcm, b.pcm));
}

// Feeds the first kCodebooks entries as one frame of shape {1, 4, 1}. A decoder step may yield no
// audio, and then a zero-length tensor stands in, so the caller can still concatenate the pieces
// along the last axis.
at::Tensor decode_row(Yeno& codec, const std::vector<uint32_t>& row) {
  std::vector<uint32_t> frame(row.begin(), row.begin() + kCodebooks);
  const StreamTensor pcm = codec.decode_step(
      StreamTensor(token_ids_tensor(frame, {1, kCodebooks, 1}, at::kCPU)), StreamMask());
  return pcm ? pcm.value() : at::zeros({1, 1, 0});
}

// Runs ten frames of a 440 Hz tone through encoder, model and decoder. The generation state,
// samplers and both codecs are created here, so two calls with one seed start alike and any
// difference comes from state leaking through the shared model.
Output conversation(const Models& m, const MultistreamLm& pristine, uint64_t seed) {
  LmGenerationConfig gen;
  gen.generated_audio_codebooks = kCodebooks;
  gen.input_audio_codebooks = kCodebooks;
  gen.audio_vocab_size = m.cfg.audio_vocab_size;
  gen.acoustic_delay = 2;
  MultistreamState state(pristine, 64, TokenSampler(seed, SamplingMode::top_k(10, 0.8)),
                         TokenSampler(seed, SamplingMode::top_k(5, 0.8)), gen);
  Yeno encoder = m.codec(), decoder = m.codec();
  const int64_t frame = codec_config().frame_size();
  const at::Tensor user = tone(frame * 10, 440.0);
  Output out;
  std::vector<at::Tensor> pcm;
  uint32_t prev = 32;
  for (int64_t f = 0; f < 10; ++f) {
    const StreamTensor codes =
        encoder.encode_step(StreamTensor(user.narrow(-1, f * frame, frame)), StreamMask());
    // The encoder can hold back output; such a frame is skipped without stepping the model, so
    // prev stays as it was.
    if (!codes) continue;
    // The conversion to kLong has to come before the int64_t pointer access below, and c must
    // outlive the copy because the pointers refer to its storage.
    const at::Tensor c = codes.value().to(at::kLong).reshape({-1});
    std::vector<uint32_t> user_codes(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + kCodebooks);
    prev = state.step(prev, user_codes, nullptr);
    // Early steps may have no complete row because codebooks are delayed against each other. At
    // least one row has to appear before the loop ends, since at::cat rejects an empty list.
    if (auto row = state.completed_audio_tokens()) {
      out.codes.push_back(*row);
      pcm.push_back(decode_row(decoder, *row));
    }
  }
  out.pcm = at::cat(pcm, -1);
  return out;
}

TEST(LmCodecGenerationTest, ConversationGivesTheSameCodesAndPcmTwice) {
  Models m(lm_config({.audio_codebooks = 2 * kCodebooks, .depformer_slices = kCodebooks}));
  const MultistreamLm pristine(m.cfg, m.weights.open());
  const Output a = conversation(m, pristine, 299792458);
  // Guards the comparison below: two runs that produced nothing would also compare equal.
  EXPECT_GE(a.codes.size(), 5u);
  EXPECT_GT(a.pcm.size(-1), 0);
  expect_same(a, conversation(m, pristine, 299792458));
}

Output synthesis(const Models& m, const MultistreamLm& pristine, const at::Tensor& source,
                 uint64_t seed) {
  TtsGenerationConfig gen;
  gen.acoustic_delay = 2;
  gen.text_audio_delay_in_tokens = 1;
  gen.text_pad_token = 3;
  gen.text_eop_token = 0;
  gen.max_consecutive_pads = 4;
  TtsStreamingState state(pristine, source, 64, TokenSampler(seed, SamplingMode::top_k(10, 0.8)),
                          TokenSampler(seed, SamplingMode::top_k(5, 0.8)), std::nullopt, gen);
  Yeno decoder = m.codec();
  Output out;
  std::vector<at::Tensor> pcm;
  uint32_t prev = 32;
  const std::vector<uint32_t> words = {7, 8, 9, 10};
  for (size_t s = 0; s < 12; ++s) {
    // Steps 0 to 3 force the words 7, 8, 9 and 10; the remaining eight let the model sample its
    // text. Each returned token is the next step's input.
    prev = state.step(
        prev, s < words.size() ? TtsTextChoice::given(words[s]) : TtsTextChoice::sample(), nullptr);
    if (auto row = state.completed_audio_tokens()) {
      out.codes.push_back(*row);
      pcm.push_back(decode_row(decoder, *row));
    }
  }
  out.pcm = at::cat(pcm, -1);
  return out;
}

TEST(LmCodecGenerationTest, TextToSpeechWithAVoiceGivesTheSameCodesAndPcmTwice) {
  Models m(lm_config(
      {.audio_codebooks = kCodebooks, .depformer_slices = kCodebooks, .cross_attention = true}));
  const MultistreamLm pristine(m.cfg, m.weights.open());
  const ModelWeights vb = m.weights.open();
  const SpeakerWavsConditioner voice(m.codec(), 8, 2, at::kFloat, vb);
  const at::Tensor source = voice.encode({tone(480, 150.0), tone(480, 230.0)});
  const Output a = synthesis(m, pristine, source, 42);
  // Twelve steps less the text-to-audio delay of 1 and the acoustic delay of 2 leave 9 complete
  // rows.
  EXPECT_EQ(a.codes.size(), 9u);
  expect_same(a, synthesis(m, pristine, source, 42));
  // The voice matters: the empty source gives other audio.
  const Output other = synthesis(m, pristine, voice.empty_source(), 42);
  EXPECT_FALSE(at::equal(a.pcm, other.pcm));
}

TEST(LmCodecGenerationTest, BatchedSpeechToTextWithMasksMatchesSingleSlotRuns) {
  Models m(lm_config({.audio_codebooks = kCodebooks, .depformer_slices = 0, .extra_heads = 1}));
  constexpr int64_t kBatch = 3, kSteps = 7;
  // Rows are steps and columns are slots. Slot 0 runs 6 of the 7 steps, slots 1 and 2 run 5 each,
  // and slot 2 starts a step late, so the slots drift to different stream positions.
  const bool active[kSteps][kBatch] = {{1, 1, 0}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1},
                                       {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
  const int64_t frame = codec_config().frame_size();
  const ModelWeights vb = m.weights.open();
  // Each slot and step pair gets its own pitch, for example 300 + 90 + 34 = 424 Hz for slot 1 at
  // step 2, so mixing up slots or frames changes the input.
  auto slot_pcm = [&](int64_t b, int64_t s) { return tone(frame, 300.0 + 90.0 * b + 17.0 * s); };

  AsrState batched(kBatch, 1, 0.0, Yeno::new_batched(kBatch, codec_config(), vb.pp("codec")),
                   MultistreamLm::new_batched(kBatch, m.cfg, vb));
  std::vector<std::vector<float>> batched_prs(kBatch);
  for (int64_t s = 0; s < kSteps; ++s) {
    std::vector<bool> flags;
    std::vector<at::Tensor> rows;
    for (int64_t b = 0; b < kBatch; ++b) {
      flags.push_back(active[s][b]);
      rows.push_back(slot_pcm(b, s));
    }
    // Inactive slots still supply a row, as the batch has a fixed size; the mask alone tells the
    // model to leave them out.
    for (const auto& e :
         batched.step_audio(at::cat(rows, 0), nullptr, StreamMask(flags, at::kCPU))) {
      if (const auto* step = std::get_if<AsrStep>(&e)) {
        for (int64_t b = 0; b < kBatch; ++b) {
          // The first index of prs is the extra head, the second the slot. Values of inactive
          // slots are dropped because the single run has no counterpart for them.
          if (active[s][b]) batched_prs[b].push_back(step->prs[0][b]);
        }
      }
    }
  }
  for (int64_t b = 0; b < kBatch; ++b) {
    AsrState single(1, 1, 0.0, Yeno::create(codec_config(), vb.pp("codec")),
                    MultistreamLm(m.cfg, vb));
    std::vector<float> prs;
    for (int64_t s = 0; s < kSteps; ++s) {
      // Skipping the step outright gives the single stream just the frames its slot was active
      // for, in the same order. The results can agree only if a masked step leaves the slot's
      // state alone.
      if (!active[s][b]) continue;
      for (const auto& e : single.step_audio(slot_pcm(b, s), nullptr, StreamMask())) {
        if (const auto* step = std::get_if<AsrStep>(&e)) prs.push_back(step->prs[0][0]);
      }
    }
    // Must be fatal, because the loop below indexes both vectors by the length of prs.
    ASSERT_EQ(prs.size(), batched_prs[b].size()) << "slot " << b;
    for (size_t i = 0; i < prs.size(); ++i)
      EXPECT_NEAR(prs[i], batched_prs[b][i], 1e-4) << b << " " << i;
  }
}

}  // namespace
}  // namespace zorvi
