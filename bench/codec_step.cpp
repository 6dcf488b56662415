// One 1920-sample frame through the shipped codec (random weights, f32, CPU): encode_step and
// decode_step at batch 1 and 8, against the machine's memory bandwidth measured in the same run.
//
// A step reads every weight of its side once and both rings of its transformer's key/value
// cache, so bytes / bandwidth is a lower bound on its time; the ratio column says how far above
// that bound the step runs. The convolutions work on whole frames of audio, so unlike the
// transformer they are compute-bound and the ratio is expected to be well above 1.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/cpu_memory.h"
#include "model/testing/codec_weights.h"
#include "model/yeno.h"

#include "bench/bench_run.h"
#include "bench/bench_timing.h"
#include "bench/bench_usage.h"

namespace {

using zorvi::bench::Clock;
using zorvi::bench::measure_bandwidth;
using zorvi::bench::median_seconds;

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Bytes of the in-memory weights a step of one side reads. Weight-normed convolutions hold one
// folded weight the size of their direction tensor; the gains and usage counts are not kept.
double weight_bytes(const zorvi::testing::WeightList& list,
                    const std::vector<std::string>& prefixes, bool codebooks) {
  double bytes = 0;
  for (const auto& entry : list.entries()) {
    const auto& name = entry.name;
    if (std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const auto& p) { return starts_with(name, p); }))
      continue;
    if (name.find("weight_g") != std::string::npos ||
        name.find("_initialized") != std::string::npos ||
        name.find("cluster_usage") != std::string::npos)
      continue;
    if (!codebooks && name.find("embedding_sum") != std::string::npos) continue;
    double n = 4;
    for (auto s : entry.shape) n *= static_cast<double>(s);
    bytes += n;
  }
  return bytes;
}

int run() {
  zorvi::configure_cpu_thread_pools();
  zorvi::keep_step_memory_in_heap();
  c10::InferenceMode guard;
  const double bandwidth = measure_bandwidth();
  std::printf("threads: %d (ATen intra-op), bandwidth %.1f GB/s\n\n", at::get_num_threads(),
              bandwidth / 1e9);

  const auto config = zorvi::YenoConfig::standard();
  const auto list = zorvi::testing::codec_tensor_list(config);
  const zorvi::bench::ScratchDir scratch("zorvi-bench-codec-step");
  const auto path = scratch.path() / "codec.safetensors";
  zorvi::testing::write_random_weights(path, list, 1);

  // Encoding reads the codebooks in full (nearest-row search); decoding gathers a few rows.
  const double encode_weights =
      weight_bytes(list, {"encoder.", "encoder_transformer.", "downsample.", "quantizer."}, true);
  const double decode_weights =
      weight_bytes(list, {"quantizer.", "upsample.", "decoder_transformer.", "decoder."}, false);
  const auto& t = config.transformer;
  const int64_t frame = config.frame_size();
  const int warm_frames = static_cast<int>(t.context / 2 + 5);  // both rings full

  std::printf("one %lld-sample frame, transformer caches full (median of 30 steps)\n",
              static_cast<long long>(frame));
  std::printf("%-7s %-5s %10s %12s %10s %8s\n", "step", "batch", "ms", "bytes read", "bound ms",
              "ratio");
  for (int64_t batch : {1, 8}) {
    auto codec = batch == 1
                     ? zorvi::Yeno::load(path.string(), std::nullopt, at::kCPU)
                     : zorvi::Yeno::new_batched(
                           batch, config, zorvi::ModelWeights::open(path, at::kFloat, at::kCPU));
    zorvi::StreamMask mask;
    if (batch > 1)
      mask = zorvi::StreamMask(std::vector<bool>(static_cast<size_t>(batch), true), at::kCPU);
    auto pcm = zorvi::StreamTensor(0.1 * at::randn({batch, 1, frame}));
    auto codes = codec.encode_step(pcm, mask);
    for (int i = 0; i < warm_frames; ++i) {
      codec.encode_step(pcm, mask);
      codec.decode_step(codes, mask);
    }
    const double encode = median_seconds(30, [&] { codec.encode_step(pcm, mask); });
    const double decode = median_seconds(30, [&] { codec.decode_step(codes, mask); });
    const double cache = 2.0 * static_cast<double>(t.num_layers * t.context) *
                         static_cast<double>(batch) * static_cast<double>(t.d_model) * 4.0;
    for (auto [name, seconds, weights] : {std::tuple{"encode", encode, encode_weights},
                                          std::tuple{"decode", decode, decode_weights}}) {
      const double bytes = weights + cache;
      const double bound = bytes / bandwidth;
      std::printf("%-7s %-5lld %10.2f %9.0f MB %10.2f %8.1f\n", name, static_cast<long long>(batch),
                  seconds * 1e3, bytes / 1e6, bound * 1e3, seconds / bound);
    }
    std::printf("%-7s %-5lld %10.2f   (real time: %.0f ms per frame)\n", "both",
                static_cast<long long>(batch), (encode + decode) * 1e3,
                1e3 * static_cast<double>(frame) / config.sample_rate);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; zorvi::bench::refuses_arguments(argc, argv, status)) return status;
  return zorvi::bench::run_reporting_errors(run);
}
