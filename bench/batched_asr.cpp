// Batched speech-to-text: the masked step of the AsrState that a batched module's model loop
// owns (the batched codec encoding one 1920-sample row per slot, then the batched language model
// with its extra heads and greedy text sampling), on the mid-size speech-to-text variant, for 1,
// 8, 32 and 64 slots, all active, then 32 slots more at a time while the last size holds. One
// step carries 80 ms of audio for every slot, so a batch holds its streams in real time while its
// p95 step stays under 80 ms; the largest such batch is searched between the measured sizes. A
// size whose key/value rings would not fit in the memory the system has free is not built: the
// figure held is then a lower bound. The state is warmed up and its slots restarted as the
// model loop does, so the rings hold only the steps measured here: young streams. Each batch's
// steps alternate with those of a batch-1 stream of the same age, the base of its ratio.
//
// Usage: batched_asr [--quick] [--threads N] [--models DIR] [--context-steps N] [--dtype f32|bf16]
//   --models (or ZORVI_BENCH_MODELS): make_demo_models's output with --mid; without it the
//   models are written into a temporary folder first. --quick: batch 1 and 8, fewer steps.
//   --context-steps N: every slot first takes N unmeasured steps. With 750 (the model's context,
//   a minute of audio) the rings are full, as for older streams: each step's attention then
//   reads every slot's whole ring (6.3 GB at batch 64 in f32), which young streams do not.
//   After context steps each batch's steps alternate with a probe that reads the bytes a step
//   reads (the weights read whole and the filled part of every ring) the way the kernels read
//   them: its time is the step's memory floor.
//   --dtype: the language model's element type, loaded as a module with that `dtype_override`
//   loads it (the codec stays in f32); f32 by default.

#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/kernel_pool.h"
#include "model/asr.h"
#include "model/cpu_memory.h"
#include "model/cpu_threads.h"
#include "model/lm.h"
#include "model/testing/codec_weights.h"
#include "model/testing/lm_weights.h"
#include "model/weights.h"
#include "model/yeno.h"
#include "server/asr_common/silent_steps.h"
#include "server/modules/speech_models.h"

#include "bench/bench_models.h"
#include "bench/bench_options.h"
#include "bench/bench_timing.h"
#include "bench/read_probe.h"
#include "bench/weight_bytes.h"
#include "server/session/model_dtype.h"

namespace {

using namespace zorvi;
using bench::Clock;

constexpr int64_t kFrame = 1920;
constexpr double kFrameMs = 80.0;
// The module's "delay" condition and the asr delay it implies (12.5 x 0.5, truncated, plus 1).
constexpr float kConditioningDelay = 0.5f;
constexpr uint64_t kAsrDelay = 7;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The service's codec, timed: the share of a step spent encoding.
class TimedCodec : public AsrCodec {
 public:
  TimedCodec(Yeno codec, double* encode_ms) : inner_(std::move(codec)), encode_ms_(encode_ms) {}
  StreamTensor encode_step(const StreamTensor& pcm, const StreamMask& mask) override {
    const auto t0 = Clock::now();
    StreamTensor codes = inner_.encode_step(pcm, mask);
    *encode_ms_ += ms_since(t0);
    return codes;
  }
  void reset_state() override { inner_.reset_state(); }
  void reset_batch_idx(int64_t batch_idx, int64_t batch_size) override {
    inner_.reset_batch_idx(batch_idx, batch_size);
  }

 private:
  YenoAsrCodec inner_;
  double* encode_ms_;
};

// Voiced-sounding audio, a different pitch per slot: (batch, 1, frames x 1920).
at::Tensor slot_audio(int64_t batch, int64_t frames) {
  const at::Tensor t = at::arange(frames * kFrame, at::kDouble).view({1, 1, -1}) / 24000.0;
  const at::Tensor f0 = 110.0 + 7.0 * at::arange(batch, at::kDouble).view({batch, 1, 1});
  at::Tensor x = at::zeros({batch, 1, frames * kFrame}, at::kDouble);
  for (int h = 1; h <= 4; ++h) x = x + at::sin(2 * M_PI * h * f0 * t) / h;
  return (0.1 * x * (0.6 + 0.4 * at::sin(2 * M_PI * 3.0 * t))).to(at::kFloat);
}

struct Models {
  LmConfig lm_config;
  YenoConfig codec_config;
  ModelWeights lm_weights;
  ModelWeights codec_weights;
};

struct Row {
  int64_t batch = 0;
  double p50 = 0, p95 = 0, codec_p50 = 0;
  double alongside_p50 = 0;  // the batch-1 step measured in turn with this batch's steps
  double floor_p50 = 0;      // the memory floor's probe, in turn with the steps; 0 without one
  double floor_gb = 0;
};

// What a step of `batch` slots reads whole, in bytes: the language model's layers and text
// output (its embeddings are gathered, a few rows a step) and the codec encoder's side (its
// codebooks searched in full); and one ring per layer for keys and for values in each of the
// two transformers.
struct StepReads {
  std::vector<int64_t> tensors;
  std::vector<int64_t> rings;
  double fill = 0;  // share of every ring a step reads
};

StepReads step_reads(const Models& m, int64_t batch, int64_t lm_element, int steps,
                     int context_steps) {
  StepReads reads;
  testing::WeightList lm_list, codec_list;
  testing::add_lm_tensors(lm_list, m.lm_config);
  testing::add_codec_tensors(codec_list, m.codec_config);
  reads.tensors = bench::weight_bytes(
      lm_list, {"transformer.", "text_linear.", "out_norm.", "extra_heads."}, true, lm_element);
  for (int64_t n : bench::weight_bytes(
           codec_list, {"encoder.", "encoder_transformer.", "downsample.", "quantizer."}, true))
    reads.tensors.push_back(n);
  const auto& lm = m.lm_config.transformer;
  const auto& codec = m.codec_config.transformer;
  const int64_t lm_ring = batch * static_cast<int64_t>(lm.d_model * lm.context) * lm_element;
  const int64_t codec_ring = batch * static_cast<int64_t>(codec.d_model * codec.context) * 4;
  for (uint64_t i = 0; i < 2 * lm.num_layers; ++i) reads.rings.push_back(lm_ring);
  for (uint64_t i = 0; i < 2 * codec.num_layers; ++i) reads.rings.push_back(codec_ring);
  // The rings fill from their start; the probe reads the language model's share of them (the
  // codec's, at two frames a step, is full sooner: the floor is on the low side).
  reads.fill = std::min(
      1.0, static_cast<double>(context_steps + steps / 2) / static_cast<double>(lm.context));
  return reads;
}

// One batched AsrState stepped as the model loop steps it, timed.
class TimedState {
 public:
  TimedState(const Models& m, int64_t batch, int steps, int context_steps) {
    MultistreamLm lm = MultistreamLm::new_batched(batch, m.lm_config, m.lm_weights);
    condition_ = lm.condition_provider()->condition_f32("delay", -kConditioningDelay);
    state_ = std::make_unique<AsrState>(
        static_cast<size_t>(batch), kAsrDelay, 0.0,
        std::make_unique<TimedCodec>(Yeno::new_batched(batch, m.codec_config, m.codec_weights),
                                     &encode_ms_),
        std::make_unique<MultistreamLm>(std::move(lm)));
    all_ = StreamMask(std::vector<bool>(static_cast<size_t>(batch), true), state_->device());
    audio_ = slot_audio(batch, steps);
    steps_ = steps;
    // As the model loop: two steps over zeros, then every slot restarted for its stream.
    server::asr::step_silence_twice(*state_, &condition_, all_);
    for (int64_t b = 0; b < batch; ++b) state_->reset_batch_idx(static_cast<size_t>(b));
    // The measured steps' audio, repeated for the context steps before them.
    for (int s = 0; s < context_steps; ++s) state_->step_audio(frame(s), &condition_, all_);
  }

  void step(int s) {
    const at::Tensor pcm = frame(s);
    encode_ms_ = 0;
    const auto t0 = Clock::now();
    state_->step_audio(pcm, &condition_, all_);
    step_ms_.push_back(ms_since(t0));
    codec_ms_.push_back(encode_ms_);
  }

  TimedState(const TimedState&) = delete;  // its codec writes into encode_ms_
  TimedState& operator=(const TimedState&) = delete;

  double step_p(double q) const { return bench::percentile(step_ms_, q); }
  double codec_p50() const { return bench::percentile(codec_ms_, 0.5); }

 private:
  at::Tensor frame(int s) const {
    return audio_.narrow(-1, (s % steps_) * kFrame, kFrame).contiguous();
  }

  int steps_ = 0;
  double encode_ms_ = 0;
  Condition condition_;
  std::unique_ptr<AsrState> state_;
  StreamMask all_;
  at::Tensor audio_;
  std::vector<double> step_ms_, codec_ms_;
};

// The batch's steps taken in turn with those of a batch-1 stream of the same age: this
// machine's speed drifts by up to half within minutes, and a ratio of steps measured minutes
// apart would show that drift more than the batching.
// After context steps the floor's probe reads in turn with the steps too.
Row measure(const Models& m, int64_t batch, int steps, int context_steps) {
  TimedState batched(m, batch, steps, context_steps);
  std::optional<TimedState> single;
  if (batch != 1) single.emplace(m, 1, steps, context_steps);
  std::optional<bench::ReadProbe> probe;
  StepReads reads;
  if (context_steps > 0) {
    reads = step_reads(m, batch, c10::elementSize(m.lm_weights.dtype()), steps, context_steps);
    probe.emplace(reads.tensors, reads.rings);
  }
  std::vector<double> floor_ms;
  double floor_bytes = 0;
  for (int s = 0; s < steps; ++s) {
    batched.step(s);
    if (single) single->step(s);
    if (probe) {
      const auto t0 = Clock::now();
      floor_bytes = static_cast<double>(probe->read(reads.fill));
      floor_ms.push_back(ms_since(t0));
    }
  }
  const double p50 = batched.step_p(0.5);
  return Row{batch,
             p50,
             batched.step_p(0.95),
             batched.codec_p50(),
             single ? single->step_p(0.5) : p50,
             probe ? bench::percentile(floor_ms, 0.5) : 0.0,
             floor_bytes / 1e9};
}

bool holds(const Row& r) {
  return r.p95 < kFrameMs;
}

// The rings a state of `batch` slots allocates and zeroes in full: keys and values of every
// layer of both transformers.
double ring_bytes(const Models& m, int64_t batch) {
  const auto& lm = m.lm_config.transformer;
  const auto& codec = m.codec_config.transformer;
  const double lm_element = static_cast<double>(c10::elementSize(m.lm_weights.dtype()));
  return 2.0 * static_cast<double>(batch) *
         (static_cast<double>(lm.num_layers * lm.d_model * lm.context) * lm_element +
          static_cast<double>(codec.num_layers * codec.d_model * codec.context) * 4.0);
}

// MemAvailable of /proc/meminfo in bytes; 0 where it cannot be read.
double available_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024.0;
  return 0;
}

// Whether a batch's states fit, with a quarter of what is free left over; says so when not.
bool fits_in_memory(const Models& m, int64_t batch) {
  const double need = ring_bytes(m, batch), free = available_memory_bytes();
  if (free == 0 || need <= 0.75 * free) return true;
  std::fprintf(stderr, "batch %ld not measured: its rings need %.1f GB, %.1f GB available\n",
               static_cast<long>(batch), need / 1e9, free / 1e9);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  configure_cpu_thread_pools();  // --threads may set both again
  keep_step_memory_in_heap();
  bench::SharedOptions options;
  int context_steps = 0;
  std::string dtype_name = "f32";
  for (int i = 1; i < argc; ++i) {
    if (bench::take_shared_option(argc, argv, i, options)) continue;
    if (std::strcmp(argv[i], "--context-steps") == 0 && i + 1 < argc) {
      context_steps = std::clamp(std::atoi(argv[++i]), 0, 100000);
      continue;
    }
    if (std::strcmp(argv[i], "--dtype") == 0 && i + 1 < argc &&
        (std::strcmp(argv[i + 1], "f32") == 0 || std::strcmp(argv[i + 1], "bf16") == 0)) {
      dtype_name = argv[++i];
      continue;
    }
    return bench::usage(
        argv[0], " [--quick] [--threads N] [--models DIR] [--context-steps N] [--dtype f32|bf16]",
        argv[i]);
  }
  const bool quick = options.quick;
  const std::string& models_dir = options.models_dir;
  try {
    c10::InferenceMode inference;
    const at::ScalarType dtype = server::model_dtype(dtype_name, at::kCPU);
    const auto files = bench::BenchModels::find_or_make(models_dir, "mid-stt.safetensors");
    Models m{testing::mid_size_config(testing::MidSizeVariant::SpeechToText),
             {},
             ModelWeights::open(files.dir() / "mid-stt.safetensors", dtype, at::kCPU),
             ModelWeights::open(files.dir() / "codec.safetensors", at::kFloat, at::kCPU)};
    // As the module builds its codec: the model's codebooks, twice the model's sequence length.
    m.codec_config = server::speech_codec_config(m.lm_config);

    const int steps = quick ? 8 : 30;
    std::map<int64_t, Row> rows;
    const std::vector<int64_t> sizes =
        quick ? std::vector<int64_t>{1, 8} : std::vector<int64_t>{1, 8, 32, 64};
    bool capped = false;  // a larger size held or was not built: the figure is a lower bound
    const auto measure_size = [&](int64_t b) {
      if (!fits_in_memory(m, b)) {
        capped = true;
        return false;
      }
      rows[b] = measure(m, b, steps, context_steps);
      std::fprintf(stderr, "batch %ld: p95 %.1f ms\n", static_cast<long>(b), rows[b].p95);
      return true;
    };
    for (int64_t b : sizes)
      if (!measure_size(b)) break;
    // Past the listed sizes while the largest holds, so the figure is measured, not capped.
    constexpr int64_t kSizeStep = 32, kMaxSize = 512;
    for (int64_t b = sizes.back();
         !quick && !capped && rows.count(b) != 0 && holds(rows[b]) && b < kMaxSize; b += kSizeStep)
      measure_size(b + kSizeStep);
    // The largest batch that holds real time: bisect between the last measured size that holds
    // and the next one that does not (a few more measurements, not in --quick).
    int64_t lo = 0, hi = 0;
    for (const auto& [b, r] : rows) {
      if (hi != 0) break;
      (holds(r) ? lo : hi) = b;
    }
    for (int extra = 0;
         !quick && lo != 0 && hi != 0 && extra < 4 && hi - lo > std::max<int64_t>(1, lo / 16);
         ++extra) {
      const int64_t mid = (lo + hi) / 2;
      if (!measure_size(mid)) {
        hi = mid;  // not built: the figure stays the size measured below it
        break;
      }
      (holds(rows[mid]) ? lo : hi) = mid;
    }

    std::printf(
        "mid-size speech-to-text, %s language model (f32 codec) on the CPU, %d intra-op "
        "threads, %d steps per batch after %d context steps, %s\n",
        dtype_name.c_str(), zorvi::kernels::kernel_threads(), steps, context_steps,
        bench::load_average_text().c_str());
    const bool floors = context_steps > 0;
    std::printf(
        "\n| batch | step p50 ms | step p95 ms | codec encode p50 ms | per stream ms | "
        "real-time factor | holds 80 ms at p95 | batch-1 step in turn, p50 ms | "
        "step / batch-1 step |%s\n",
        floors ? " bytes read GB | memory floor p50 ms | step / floor |" : "");
    std::printf("|---|---|---|---|---|---|---|---|---|%s\n", floors ? "---|---|---|" : "");
    for (const auto& [b, r] : rows) {
      std::printf("| %ld | %.1f | %.1f | %.1f | %.2f | %.3f | %s | %.1f | %.2fx |",
                  static_cast<long>(b), r.p50, r.p95, r.codec_p50, r.p50 / static_cast<double>(b),
                  r.p50 / kFrameMs, holds(r) ? "yes" : "no", r.alongside_p50,
                  r.p50 / r.alongside_p50);
      if (floors)
        std::printf(" %.2f | %.1f | %.2fx |", r.floor_gb, r.floor_p50, r.p50 / r.floor_p50);
      std::printf("\n");
    }
    if (lo == 0) {
      std::printf("\nreal-time streams held: none (batch 1 takes %.1f ms at p95)\n",
                  rows.begin()->second.p95);
    } else {
      std::printf("\nreal-time streams held: %ld%s (largest batch under 80 ms at p95)\n",
                  static_cast<long>(lo), hi == 0 || capped ? " or more" : "");
    }
    if (rows.count(64) != 0) {
      const double ratio = rows[64].p50 / rows[64].alongside_p50;
      std::printf("batch-64 step / batch-1 step: %.2fx (target at most 4x: %s)\n", ratio,
                  ratio <= 4.0 ? "met" : "missed");
    }
  } catch (...) {
    std::fprintf(stderr, "Error: %s\n", current_error_full().c_str());
    return 1;
  }
  return 0;
}
