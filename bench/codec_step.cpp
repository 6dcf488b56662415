// One 1920-sample frame through the shipped codec (random weights, f32, CPU): encode_step and
// decode_step at batch 1 and 8, against their memory bound measured in the same run.
//
// A step reads every weight of its side once and both rings of its transformer's key/value
// cache; the bound is the time a probe takes to read those bytes the way the kernels read them
// (bench/read_probe.h), timed in turns with the steps. The ratio column says how far above that
// bound the step runs. The convolutions work on whole frames of audio, so unlike the
// transformer they are compute-bound and the ratio is expected to be well above 1.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/kernel_pool.h"
#include "model/cpu_memory.h"
#include "model/testing/codec_weights.h"
#include "model/yeno.h"

#include "bench/bench_run.h"
#include "bench/bench_timing.h"
#include "bench/bench_usage.h"
#include "bench/read_probe.h"
#include "bench/weight_bytes.h"

namespace {

using zorvi::bench::Clock;
using zorvi::bench::median_seconds_in_turns;
using zorvi::bench::weight_bytes;

int run() {
  zorvi::configure_cpu_thread_pools();
  zorvi::keep_step_memory_in_heap();
  c10::InferenceMode guard;
  std::printf("threads: %d (kernel intra-op)\n\n", zorvi::kernels::kernel_threads());

  const auto config = zorvi::YenoConfig::standard();
  const auto list = zorvi::testing::codec_tensor_list(config);
  const zorvi::bench::ScratchDir scratch("zorvi-bench-codec-step");
  const auto path = scratch.path() / "codec.safetensors";
  zorvi::testing::write_random_weights(path, list, 1);

  // Encoding reads the codebooks in full (nearest-row search); decoding gathers a few rows.
  const auto encode_weights =
      weight_bytes(list, {"encoder.", "encoder_transformer.", "downsample.", "quantizer."}, true);
  const auto decode_weights =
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
    // Each side's transformer: a key and a value ring per layer, full.
    const std::vector<int64_t> caches(2 * t.num_layers,
                                      static_cast<int64_t>(t.context * t.d_model) * batch * 4);
    zorvi::bench::ReadProbe encode_probe(encode_weights, caches);
    zorvi::bench::ReadProbe decode_probe(decode_weights, caches);
    double encode_bytes = 0, decode_bytes = 0;
    const auto encode_times = median_seconds_in_turns(
        30, [&] { codec.encode_step(pcm, mask); },
        [&] { encode_bytes = static_cast<double>(encode_probe.read(1.0)); });
    const auto decode_times = median_seconds_in_turns(
        30, [&] { codec.decode_step(codes, mask); },
        [&] { decode_bytes = static_cast<double>(decode_probe.read(1.0)); });
    const double encode = encode_times.f, decode = decode_times.f;
    for (auto [name, seconds, bound, bytes] :
         {std::tuple{"encode", encode, encode_times.bound, encode_bytes},
          std::tuple{"decode", decode, decode_times.bound, decode_bytes}}) {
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
