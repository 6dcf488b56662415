// One full generation step of the speech language model: main transformer, depth transformer
// drawing every codebook (top-k 250), and the codec's decode of the frame; for the demo models
// and the mid-size configuration, in f32 and bf16, at batch 1. The bound is the bytes a step must
// read (every weight it multiplies plus the full key/value rings) over the memory bandwidth
// measured in the same run.
//
// Usage: lm_step [--quick] [--threads N]
//   --quick: the demo model only, fewer steps; --threads: intra-op threads (default: libtorch's).
// On a loaded machine use few threads: every small op of a step waits for all of them.

#include <ATen/ATen.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/lm.h"
#include "model/testing/codec_weights.h"
#include "model/testing/lm_weights.h"
#include "model/yeno.h"

#include "bench/bench_options.h"
#include "bench/bench_timing.h"
#include "bench/lm_step_timing.h"

namespace {

using namespace zorvi;

// Read bandwidth in GB/s.
double measure_bandwidth() {
  return zorvi::bench::measure_bandwidth() / 1e9;
}

struct Row {
  std::string name;
  std::string dtype;
  double lm_ms = 0;
  double codec_ms = 0;
  double mbytes = 0;
  double bound_ms = 0;
};

Row run(const std::string& name, const LmConfig& cfg, at::ScalarType dtype, Yeno* codec, int warmup,
        int steps, double gbps) {
  testing::WeightList list;
  testing::add_lm_tensors(list, cfg);
  const auto path = std::filesystem::temp_directory_path() /
                    ("zorvi-bench-" + std::to_string(::getpid()) + ".safetensors");
  testing::write_random_weights(path, list, 1);
  MultistreamLm lm(cfg, ModelWeights::open(path, dtype, at::kCPU));
  std::filesystem::remove(path);

  const bench::StepTimes times =
      bench::time_lm_steps(lm, codec, {}, warmup, steps);
  Row row;
  row.name = name;
  row.dtype = dtype == at::kFloat ? "f32" : "bf16";
  row.lm_ms = times.lm_ms;
  row.codec_ms = times.codec_ms;
  row.mbytes = bench::step_bytes(cfg, list, dtype) / 1e6;
  row.bound_ms = row.mbytes / gbps;  // MB / (GB/s) = ms
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  // This one makes its own models.
  const auto options = bench::parse_shared_options(argc, argv, /*takes_models=*/false);
  if (!options) return 2;
  const bool quick = options->quick;
  c10::InferenceMode inference;
  const double gbps = measure_bandwidth();
  std::printf("threads %d, measured read bandwidth %.1f GB/s\n", at::get_num_threads(), gbps);

  // The services decode with the standard codec; its weights are random here too.
  const YenoConfig codec_cfg = YenoConfig::standard(8);
  const auto codec_path = std::filesystem::temp_directory_path() /
                          ("zorvi-bench-codec-" + std::to_string(::getpid()) + ".safetensors");
  testing::write_random_codec(codec_path, codec_cfg, 2);
  Yeno codec = Yeno::create(codec_cfg, ModelWeights::open(codec_path, at::kFloat, at::kCPU));
  std::filesystem::remove(codec_path);

  std::vector<Row> rows;
  const int warmup = quick ? 3 : 10, steps = quick ? 10 : 40;
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    Yeno demo_codec = codec;
    demo_codec.reset_state();
    rows.push_back(run("demo conversation", testing::demo_conversation_config(1000), dtype,
                       &demo_codec, warmup, steps, gbps));
    if (!quick) {
      Yeno mid_codec = codec;
      mid_codec.reset_state();
      rows.push_back(run("mid-size",
                         testing::mid_size_config(testing::MidSizeVariant::Conversation), dtype,
                         &mid_codec, warmup, steps, gbps));
    }
  }
  std::printf(
      "\n| model | dtype | LM step ms (median) | codec decode ms | MB read per step | bound ms | "
      "LM step / bound |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %.2f | %.2f | %.1f | %.2f | %.2fx |\n", r.name.c_str(),
                r.dtype.c_str(), r.lm_ms, r.codec_ms, r.mbytes, r.bound_ms, r.lm_ms / r.bound_ms);
  }
  return 0;
}
