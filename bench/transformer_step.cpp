// One t=1 step of the streaming transformer with a full key/value cache, against its memory
// bound measured in the same run.
//
// A step must read every weight once and every layer's cache once; the bound is the time a
// probe takes to read those bytes the way the kernels read them (bench/read_probe.h), timed in
// turns with the steps. The ratio column says how far above that bound the step runs. The first
// table shows the kernels the linear layer picks between, beside the probe over the same bytes.
//
// Threads come from OMP_NUM_THREADS (ATen's pool; OpenBLAS runs on the calling thread). On a
// machine shared with other work, run it with OMP_NUM_THREADS=1: oversubscribed parallel regions
// cost milliseconds each and swamp the step.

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
#include "model/config.h"
#include "model/testing/random_weights.h"
#include "model/transformer.h"
#include "model/weights.h"

#include "bench/bench_run.h"
#include "bench/bench_timing.h"
#include "bench/bench_usage.h"
#include "bench/read_probe.h"

namespace {

using zorvi::bench::Clock;
using zorvi::bench::median_seconds_in_turns;

zorvi::TransformerConfig bench_config(uint64_t d_model, uint64_t layers, uint64_t context) {
  zorvi::TransformerConfig cfg;
  cfg.d_model = d_model;
  cfg.num_heads = d_model / 64;
  cfg.num_layers = layers;
  cfg.layer_scale = 0.01;
  cfg.positional_embedding = zorvi::PositionalEmbedding::Rope;
  cfg.gating = zorvi::Activation{zorvi::Activation::Kind::Silu, 0.0};
  cfg.norm = zorvi::NormKind::RmsNorm;
  cfg.context = context;
  cfg.max_period = 10000;
  cfg.kv_repeat = 1;
  cfg.dim_feedforward = 4 * d_model;
  return cfg;
}

// The linear layer's choice for single rows, measured: 16 distinct weights per pass so they come
// from memory, not from the cache.
void kernel_table() {
  std::printf("linear kernels, 16 weights of 4096 x 1024 (GB/s of weight read)\n");
  std::printf("%-6s %-5s %10s %12s %10s\n", "dtype", "rows", "linear", "mv per row", "probe");
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    std::vector<at::Tensor> ws;
    for (int i = 0; i < 16; ++i) ws.push_back(at::randn({4096, 1024}).to(dtype));
    const int64_t weight_bytes = ws[0].numel() * ws[0].element_size();
    const double bytes = 16.0 * static_cast<double>(weight_bytes);
    zorvi::bench::ReadProbe probe(std::vector<int64_t>(16, weight_bytes), {});
    const auto read = [&] { probe.read(0.0); };
    for (int64_t rows : {1, 8}) {
      auto x = at::randn({rows, 1024}).to(dtype);
      const auto lin = median_seconds_in_turns(
          9,
          [&] {
            for (const auto& w : ws) at::linear(x, w);
          },
          read);
      const auto mv = median_seconds_in_turns(
          9,
          [&] {
            for (const auto& w : ws)
              for (int64_t r = 0; r < rows; ++r) at::mv(w, x[r]);
          },
          read);
      std::printf("%-6s %-5lld %10.1f %12.1f %10.1f\n", dtype == at::kFloat ? "f32" : "bf16",
                  static_cast<long long>(rows), bytes / lin.f / 1e9, bytes / mv.f / 1e9,
                  bytes / std::min(lin.bound, mv.bound) / 1e9);
    }
  }
  std::printf("\n");
}

int run() {
  zorvi::configure_cpu_thread_pools();
  zorvi::keep_step_memory_in_heap();
  c10::InferenceMode guard;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("threads: %d (kernel intra-op)\n\n", zorvi::kernels::kernel_threads());
  kernel_table();

  struct Row {
    uint64_t d_model, layers, context;
    int64_t batch;
    at::ScalarType dtype;
  };
  const Row rows[] = {
      {1024, 8, 750, 1, at::kFloat},    {1024, 8, 750, 8, at::kFloat},
      {1024, 8, 750, 1, at::kBFloat16}, {1024, 8, 750, 8, at::kBFloat16},
      {512, 8, 250, 1, at::kFloat},
  };
  const zorvi::bench::ScratchDir scratch("zorvi-bench-transformer-step");
  const auto& dir = scratch.path();

  std::printf("one t=1 step, cache full (median of 50 steps)\n");
  std::printf("%-7s %-6s %-7s %-5s %-5s %10s %12s %12s %8s\n", "d_model", "layers", "context",
              "batch", "dtype", "step ms", "bytes read", "bound ms", "ratio");
  for (const auto& r : rows) {
    const auto cfg = bench_config(r.d_model, r.layers, r.context);
    zorvi::testing::WeightList list;
    zorvi::testing::add_transformer_tensors(list, cfg, "");
    const auto path = dir / ("d" + std::to_string(r.d_model)).append(".safetensors");
    if (!std::filesystem::exists(path)) zorvi::testing::write_random_weights(path, list, 1);
    auto vb = zorvi::ModelWeights::open(path, r.dtype, at::kCPU);
    zorvi::StreamingTransformer tr(cfg, vb);

    // Fill every ring with one chunk of `context` frames, then time single steps.
    const auto d = static_cast<int64_t>(cfg.d_model);
    tr.forward(at::randn({r.batch, static_cast<int64_t>(cfg.context), d}).to(r.dtype));
    auto x = at::randn({r.batch, 1, d}).to(r.dtype);
    for (int i = 0; i < 5; ++i) tr.forward(x);

    // Every weight, and per layer a key and a value ring, full.
    const int64_t elem = at::elementSize(r.dtype);
    std::vector<int64_t> tensors;
    for (const auto& entry : list.entries()) {
      int64_t n = 1;
      for (auto s : entry.shape) n *= s;
      tensors.push_back(n * elem);
    }
    const std::vector<int64_t> caches(2 * cfg.num_layers,
                                      static_cast<int64_t>(cfg.context) * r.batch * d * elem);
    zorvi::bench::ReadProbe probe(tensors, caches);
    double bytes = 0;
    const auto timed = median_seconds_in_turns(
        50, [&] { tr.forward(x); }, [&] { bytes = static_cast<double>(probe.read(1.0)); });
    const double step = timed.f;
    const double bound = timed.bound;
    std::printf(
        "%-7llu %-6llu %-7llu %-5lld %-5s %10.2f %9.0f MB %12.2f %8.2f\n",
        static_cast<unsigned long long>(r.d_model), static_cast<unsigned long long>(r.layers),
        static_cast<unsigned long long>(r.context), static_cast<long long>(r.batch),
        r.dtype == at::kFloat ? "f32" : "bf16", step * 1e3, bytes / 1e6, bound * 1e3, step / bound);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; zorvi::bench::refuses_arguments(argc, argv, status)) return status;
  return zorvi::bench::run_reporting_errors(run);
}
