// Spoken conversations in process: 1, 2 and 4 sessions at once, each on its own thread with its
// own copies of the model and the codec, on the demo conversation model and the mid-size one
// (16 codebooks: 8 generated, 8 input), in f32 and bf16. Each session runs the model loop's
// work for every 80 ms of client audio, in the order a conversation does it: Ogg/Opus decode
// of the client's pages, codec encode, LM step (main and depth transformers), codec decode of
// the completed row, Ogg/Opus encode of the answer. The table gives p50/p95 of each stage and
// of the whole step, the real-time factor (wall time over audio time), and the LM step against
// its bound: the time a probe takes to read what one step reads the way the kernels read it
// (bench/lm_step_probe.h), run by the first session after each of its timed steps (and left out
// of its wall time), so that with several sessions it reads through the bus they share.
//
// Usage: lm_conversation [--quick] [--models DIR] [--threads N]
//   --models DIR (or ZORVI_BENCH_MODELS): the files of make_demo_models --mid; without either,
//   they are written into a temporary folder. --quick: the demo model only, f32, fewer steps.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/kernel_pool.h"
#include "audio/ogg_opus_decoder.h"
#include "audio/ogg_opus_encoder.h"
#include "model/lm.h"
#include "model/lm_generate_multistream.h"
#include "model/sampler.h"
#include "model/testing/lm_weights.h"
#include "model/tokenizer.h"
#include "model/weights.h"
#include "model/yeno.h"
#include "server/codec_frames/codec_frames.h"

#include "bench/bench_models.h"
#include "bench/bench_options.h"
#include "bench/bench_timing.h"
#include "bench/lm_step_probe.h"
#include "bench/lm_step_timing.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvi;

constexpr int kFrame = 1920;  // samples of one step at 24 kHz
constexpr int kRate = 24000;
constexpr double kStepMs = 80.0;

enum Stage { kOggDecode, kCodecEncode, kLmStep, kCodecDecode, kOggEncode, kTotal, kStages };
constexpr const char* kStageNames[kStages] = {"Ogg decode",   "codec encode", "LM step",
                                              "codec decode", "Ogg encode",   "total"};

struct Variant {
  std::string name;
  LmConfig model;
  fs::path file;
};

LmGenerationConfig generation() {
  LmGenerationConfig g;
  g.generated_audio_codebooks = 8;
  g.input_audio_codebooks = 8;
  g.audio_vocab_size = 2049;
  g.acoustic_delay = 2;
  g.text_pad_token = 3;
  g.text_eop_token = 0;
  g.text_start_token = 127;
  return g;
}

// The client's microphone: a gliding tone with some noise, as Ogg/Opus pages from our own
// encoder (one 40 ms packet a page), cut into the two pages of each step.
std::vector<std::vector<std::uint8_t>> client_pages(int steps) {
  audio::OggOpusEncoder encoder(kRate);
  std::vector<std::vector<std::uint8_t>> out{encoder.header_data()};
  std::vector<float> pcm(kFrame);
  unsigned noise = 12345;
  for (int s = 0; s < steps; ++s) {
    for (int i = 0; i < kFrame; ++i) {
      const double t = static_cast<double>(s * kFrame + i) / kRate;
      noise = noise * 1664525u + 1013904223u;
      pcm[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 40 * t) * t) +
                                  0.02 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
    out.push_back(encoder.encode(pcm));
  }
  return out;
}

struct SessionTimes {
  std::vector<double> stage[kStages];
  std::vector<double> probe_ms;
  double wall_ms = 0;
  int steps = 0;
};

// Reads what one step reads, given how many steps the session has taken.
using StepProbe = std::function<void(int steps_taken)>;

// One session's model loop work over `pages`, timed stage by stage; the first `warmup` steps
// are left out of the times. `probe` (may be empty) runs after each timed step, timed apart.
SessionTimes run_session(const MultistreamLm& module_lm, const Yeno& module_codec,
                         const std::vector<std::vector<std::uint8_t>>& pages, int warmup,
                         const StepProbe& probe) {
  c10::InferenceMode inference;
  using Ms = std::chrono::duration<double, std::milli>;
  const LmGenerationConfig gen = generation();
  auto codec = std::make_shared<Yeno>(module_codec);
  codec->reset_state();
  MultistreamState state(MultistreamLm(module_lm), 4096,
                         TokenSampler(299792458, SamplingMode::top_k(250, 0.8)),
                         TokenSampler(299792458, SamplingMode::top_k(25, 0.8)), gen);
  const server::CodecFrameDecoder decode = server::stream_frame_decoder(codec, at::kCPU);
  audio::OggOpusDecoder decoder(kRate, kFrame);
  audio::OggOpusEncoder encoder(kRate);
  std::uint32_t previous = gen.text_start_token;
  SessionTimes times;
  decoder.decode(pages[0]);
  const auto start = bench::Clock::now();
  for (std::size_t p = 1; p < pages.size(); ++p) {
    double t[kStages] = {};
    auto t0 = bench::Clock::now();
    const auto block = decoder.decode(pages[p]);
    t[kOggDecode] = Ms(bench::Clock::now() - t0).count();
    if (!block) continue;
    t0 = bench::Clock::now();
    const at::Tensor pcm = at::from_blob(const_cast<float*>(block->data()),
                                         {1, 1, static_cast<long>(block->size())}, at::kFloat)
                               .clone();
    const StreamTensor codes = codec->encode_step(StreamTensor(pcm), StreamMask());
    t[kCodecEncode] = Ms(bench::Clock::now() - t0).count();
    if (!codes.has_value()) continue;
    const at::Tensor c = codes.value().to(at::kLong).contiguous();
    for (std::int64_t f = 0; f < c.size(2); ++f) {
      std::vector<std::uint32_t> column(static_cast<std::size_t>(c.size(1)));
      for (std::int64_t k = 0; k < c.size(1); ++k)
        column[k] = static_cast<std::uint32_t>(c[0][k][f].item<std::int64_t>());
      t0 = bench::Clock::now();
      previous = state.step(previous, column, nullptr);
      const auto row = state.completed_audio_tokens();
      t[kLmStep] = Ms(bench::Clock::now() - t0).count();
      if (row) {
        t0 = bench::Clock::now();
        const auto answer = decode({row->begin(), row->begin() + gen.generated_audio_codebooks});
        t[kCodecDecode] = Ms(bench::Clock::now() - t0).count();
        if (answer) {
          t0 = bench::Clock::now();
          encoder.encode(*answer);
          t[kOggEncode] = Ms(bench::Clock::now() - t0).count();
        }
      }
      ++times.steps;
      t[kTotal] = t[kOggDecode] + t[kCodecEncode] + t[kLmStep] + t[kCodecDecode] + t[kOggEncode];
      if (times.steps > warmup) {
        for (int s = 0; s < kStages; ++s) times.stage[s].push_back(t[s]);
        if (probe) {
          t0 = bench::Clock::now();
          probe(times.steps);
          times.probe_ms.push_back(Ms(bench::Clock::now() - t0).count());
        }
      }
      // A block's decode and encode count once, with its first step.
      t[kOggDecode] = t[kCodecEncode] = t[kCodecDecode] = t[kOggEncode] = 0;
    }
  }
  double probing_ms = 0;
  for (double ms : times.probe_ms) probing_ms += ms;
  times.wall_ms = Ms(bench::Clock::now() - start).count() - probing_ms;
  return times;
}

struct Row {
  std::string model, dtype;
  int sessions = 0;
  double p50[kStages] = {}, p95[kStages] = {};
  double rtf = 0;
  double bound_ms = 0;
};

Row measure(const Variant& v, at::ScalarType dtype, const Yeno& codec, int sessions, int steps) {
  const MultistreamLm lm(v.model, ModelWeights::open(v.file, dtype, at::kCPU));
  const auto pages = client_pages(steps);
  const int warmup = 5;
  testing::WeightList list;
  testing::add_lm_tensors(list, v.model);
  // A session's main rings hold one row a step, up to the state's 4096.
  bench::ReadProbe probe = bench::step_probe(v.model, list, dtype);
  const auto context = static_cast<double>(v.model.transformer.context);
  const StepProbe read = [&](int taken) {
    probe.read(std::min(static_cast<double>(taken), context) / context);
  };
  std::vector<SessionTimes> all(static_cast<std::size_t>(sessions));
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      all[static_cast<std::size_t>(i)] =
          run_session(lm, codec, pages, warmup, i == 0 ? read : StepProbe());
    });
  }
  for (auto& t : threads) t.join();

  Row row;
  row.model = v.name;
  row.dtype = dtype == at::kFloat ? "f32" : "bf16";
  row.sessions = sessions;
  std::vector<double> rtf;
  for (int s = 0; s < kStages; ++s) {
    std::vector<double> values;
    for (const auto& t : all) values.insert(values.end(), t.stage[s].begin(), t.stage[s].end());
    row.p50[s] = bench::percentile(values, 0.5);
    row.p95[s] = bench::percentile(values, 0.95);
  }
  for (const auto& t : all) rtf.push_back(t.wall_ms / (kStepMs * t.steps));
  row.rtf = bench::percentile(rtf, 1.0);  // the slowest session
  row.bound_ms = bench::median(all.front().probe_ms);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::parse_shared_options(argc, argv);
  if (!options) return 2;
  const bool quick = options->quick;
  std::vector<Row> rows;
  try {
    const auto models = bench::BenchModels::find_or_make(
        options->models_dir,
        quick ? "lm-conversation.safetensors" : "mid-conversation-16.safetensors");
    c10::InferenceMode inference;
    const auto pieces = Tokenizer::load(models.dir() / "tokenizer.model").vocab_size();
    const Yeno codec = Yeno::load((models.dir() / "codec.safetensors").string(), 8, at::kCPU);
    std::vector<Variant> variants{{"demo", testing::demo_conversation_config(pieces),
                                   models.dir() / "lm-conversation.safetensors"}};
    if (!quick) {
      variants.push_back({"mid-size 16",
                          testing::mid_size_config(testing::MidSizeVariant::Conversation, 16),
                          models.dir() / "mid-conversation-16.safetensors"});
    }
    const int steps = quick ? 30 : 100;
    for (const auto& v : variants) {
      for (auto dtype : {at::kFloat, at::kBFloat16}) {
        if (quick && dtype != at::kFloat) continue;
        for (int sessions : {1, 2, 4}) {
          std::fprintf(stderr, "%s %s, %d session(s) ...\n", v.name.c_str(),
                       dtype == at::kFloat ? "f32" : "bf16", sessions);
          rows.push_back(measure(v, dtype, codec, sessions, steps));
        }
      }
    }
    std::printf("intra-op threads %d, %s on %u cores\n", zorvi::kernels::kernel_threads(),
                bench::load_average_text().c_str(), std::thread::hardware_concurrency());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  std::printf("\n| model | dtype | sessions |");
  for (const char* name : kStageNames) std::printf(" %s p50/p95 ms |", name);
  std::printf(" RTF (slowest) | LM step / bound |\n|---|---|---|");
  for (int s = 0; s < kStages; ++s) std::printf("---|");
  std::printf("---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %d |", r.model.c_str(), r.dtype.c_str(), r.sessions);
    for (int s = 0; s < kStages; ++s) std::printf(" %.2f / %.2f |", r.p50[s], r.p95[s]);
    std::printf(" %.3f | %.2fx (bound %.1f ms) |\n", r.rtf, r.p50[kLmStep] / r.bound_ms,
                r.bound_ms);
  }
  return 0;
}
