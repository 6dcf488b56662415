// One full generation step of the speech language model: main transformer, depth transformer
// drawing every codebook (top-k 250), and the codec's decode of the frame; for the demo models
// and the mid-size configuration, in f32 and bf16, at batch 1. The bound is the time a probe
// takes to read what the step reads (every weight it multiplies and the filled part of the
// key/value rings) the way the kernels read it, run after each timed step (bench/read_probe.h).
//
// Usage: lm_step [--quick] [--threads N]
//   --quick: the demo model only, fewer steps; --threads: intra-op threads (default: libtorch's).
// On a loaded machine use few threads: every small op of a step waits for all of them.

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/kernel_pool.h"
#include "model/lm.h"
#include "model/testing/codec_weights.h"
#include "model/testing/lm_weights.h"
#include "model/yeno.h"

#include "bench/bench_options.h"
#include "bench/bench_run.h"
#include "bench/lm_step_probe.h"
#include "bench/bench_timing.h"
#include "bench/lm_step_timing.h"

namespace {

using namespace zorvi;

struct Row {
  std::string name;
  std::string dtype;
  double lm_ms = 0;
  double codec_ms = 0;
  double mbytes = 0;
  double bound_ms = 0;
};

Row run(const std::filesystem::path& scratch, const std::string& name, const LmConfig& cfg,
        at::ScalarType dtype, Yeno* codec, int warmup, int steps) {
  testing::WeightList list;
  testing::add_lm_tensors(list, cfg);
  const auto path = scratch / "lm.safetensors";
  testing::write_random_weights(path, list, 1);
  MultistreamLm lm(cfg, ModelWeights::open(path, dtype, at::kCPU));
  std::filesystem::remove(path);

  // The model starts empty: after its n-th step each main ring holds min(n, context) rows.
  bench::ReadProbe probe = bench::step_probe(cfg, list, dtype);
  const auto context = static_cast<double>(cfg.transformer.context);
  std::vector<double> bytes;
  const auto read = [&](int taken) {
    const double filled = std::min(static_cast<double>(taken), context);
    bytes.push_back(static_cast<double>(probe.read(filled / context)));
  };
  const bench::StepTimes times = bench::time_lm_steps(lm, codec, {}, warmup, steps, read);
  Row row;
  row.name = name;
  row.dtype = dtype == at::kFloat ? "f32" : "bf16";
  row.lm_ms = times.lm_ms;
  row.codec_ms = times.codec_ms;
  row.mbytes = bench::median(bytes) / 1e6;
  row.bound_ms = times.probe_ms;
  return row;
}

int run_all(int argc, char** argv) {
  // This one makes its own models.
  const auto options = bench::parse_shared_options(argc, argv, /*takes_models=*/false);
  if (!options) return 2;
  const bool quick = options->quick;
  c10::InferenceMode inference;
  std::printf("threads %d, %s\n", zorvi::kernels::kernel_threads(),
              bench::load_average_text().c_str());

  // The services decode with the standard codec; its weights are random here too.
  const YenoConfig codec_cfg = YenoConfig::standard(8);
  const bench::ScratchDir scratch("zorvi-bench-lm-step");
  const auto codec_path = scratch.path() / "codec.safetensors";
  testing::write_random_codec(codec_path, codec_cfg, 2);
  Yeno codec = Yeno::create(codec_cfg, ModelWeights::open(codec_path, at::kFloat, at::kCPU));
  std::filesystem::remove(codec_path);

  std::vector<Row> rows;
  const int warmup = quick ? 3 : 10, steps = quick ? 10 : 40;
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    Yeno demo_codec = codec;
    demo_codec.reset_state();
    rows.push_back(run(scratch.path(), "demo conversation", testing::demo_conversation_config(1000),
                       dtype, &demo_codec, warmup, steps));
    if (!quick) {
      Yeno mid_codec = codec;
      mid_codec.reset_state();
      rows.push_back(run(scratch.path(), "mid-size",
                         testing::mid_size_config(testing::MidSizeVariant::Conversation), dtype,
                         &mid_codec, warmup, steps));
    }
  }
  std::printf(
      "\n| model | dtype | LM step ms (median) | codec decode ms | MB read per step | bound ms | "
      "LM step / bound | probe GB/s |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %.2f | %.2f | %.1f | %.2f | %.2fx | %.1f |\n", r.name.c_str(),
                r.dtype.c_str(), r.lm_ms, r.codec_ms, r.mbytes, r.bound_ms, r.lm_ms / r.bound_ms,
                r.mbytes / r.bound_ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_reporting_errors([&] { return run_all(argc, argv); });
}
