// The benchmarks' shared helpers: percentiles by nearest rank, the timed step loop on a tiny
// model, with and without the cross-attention source a text-to-speech model needs, and what lets
// runs go side by side (a temporary folder each, errors reported as a status).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_run.h"
#include "bench/bench_timing.h"
#include "bench/read_probe.h"
#include "bench/lm_step_timing.h"
#include "model/testing/codec_weights.h"
#include "model/testing/lm_weights.h"
#include "model/testing/random_weights.h"
#include "tests/unit/model/temp_dir.h"

namespace zorvi {
namespace {

// Each test pins one shared benchmark helper through its visible results: values returned, files
// left on disk, or text on standard error. The step timing test does the most setup. It sizes a
// small language model to a tiny codec, writes weights for both, opens them again and times a few
// steps, with and without cross-attention. Most of the others run a table of cases through one
// helper, including inputs out of range or empty.
TEST(BenchTiming, PercentilesByNearestRank) {
  const std::vector<double> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  struct Case {
    std::vector<double> values;
    double q;
    double expected;
  };
  const Case cases[] = {
      {ten, 0.0, 1},  {ten, 0.1, 1},  {ten, 0.5, 5},    {ten, 0.95, 10},
      {ten, 1.0, 10}, {ten, 2.0, 10}, {{42}, 0.95, 42}, {{}, 0.5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench::percentile(c.values, c.q), c.expected) << "q " << c.q;
  }
  // An even count shows the difference from percentile: sorted, the ten values are 1 to 10, so the
  // median is the element at index 10 / 2 = 5, which is 6, while q 0.5 gives rank 5, which is 5.
  EXPECT_EQ(bench::median(ten), 6);  // the upper middle, as the step benchmarks always took
  EXPECT_EQ(bench::median({}), 0);
}

class BenchStepTiming : public ::testing::TestWithParam<bool> {};

TEST_P(BenchStepTiming, TimesEveryStepWithTheCodec) {
  const bool cross = GetParam();
  c10::InferenceMode inference;
  // Declared before the model and codec, so it is destroyed after them and the weight files
  // outlast whatever was opened from them.
  testing::TempDir dir;
  testing::SmallLmOptions options;
  options.cross_attention = cross;
  options.conditioners = cross;
  LmConfig cfg = testing::small_lm_config(options);
  const YenoConfig codec_cfg = testing::tiny_yeno_config(4);
  // Set before the tensor list is built and the model constructed, because both take their sizes
  // from cfg and must agree.
  cfg.audio_vocab_size = static_cast<uint64_t>(codec_cfg.codebook_bins) + 1;
  testing::WeightList list;
  testing::add_lm_tensors(list, cfg);
  testing::write_random_weights(dir.file("lm.safetensors"), list, 3);
  testing::write_random_codec(dir.file("codec.safetensors"), codec_cfg, 4);
  MultistreamLm lm(cfg, ModelWeights::open(dir.file("lm.safetensors"), at::kFloat, at::kCPU));
  Yeno codec = Yeno::create(
      codec_cfg, ModelWeights::open(dir.file("codec.safetensors"), at::kFloat, at::kCPU));

  // Lives outside the branch because extras keeps only a pointer to it, which must stay valid
  // through the timed call.
  std::optional<Condition> condition;
  bench::StepExtras extras;
  if (cross) {
    extras.cross_source = at::randn({1, 5, 8});
    condition = lm.condition_provider()->condition_str("control", "good");
    extras.condition = &*condition;
  }
  // Enough steps for the depth transformer's delayed codebooks to give whole frames.
  const bench::StepTimes times = bench::time_lm_steps(lm, &codec, extras, 2, 6);
  // Only the last argument, 6, is reported as steps; the 2 before it is not counted. Durations
  // vary by machine, so they are only required to be positive.
  EXPECT_EQ(times.steps, 6);
  EXPECT_GT(times.lm_ms, 0);
  EXPECT_GT(times.codec_ms, 0);
  EXPECT_DOUBLE_EQ(times.total_ms(), times.lm_ms + times.codec_ms);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCrossAttention, BenchStepTiming, ::testing::Bool());

// The bound's probe reads each tensor whole and the given share of each cache, whatever the
// sizes against its pages and chunks.
TEST(BenchReadProbe, ReadsEveryTensorAndTheFilledShareOfEachCache) {
  bench::ReadProbe probe({1, 4096, 300001, 5 << 20}, {8192, 10000});
  // The tensors' share is the same in every case: 1 + 4096 + 300001 + 5242880 = 5546978 bytes.
  const int64_t tensors = 1 + 4096 + 300001 + (5 << 20);
  struct Case {
    double fraction;
    int64_t bytes;
  };
  // The fraction applies to each cache separately, so 0.5 gives 8192 / 2 + 10000 / 2 = 9096 more
  // bytes. Values outside 0 to 1 are clamped: 2.0 reads as 1.0 and -1.0 as 0.0.
  const Case cases[] = {{0.0, tensors},
                        {0.5, tensors + 4096 + 5000},
                        {1.0, tensors + 18192},
                        {2.0, tensors + 18192},
                        {-1.0, tensors}};
  // One probe serves all cases, so read must return the bytes of that call, not a running total.
  for (const auto& c : cases) EXPECT_EQ(probe.read(c.fraction), c.bytes) << c.fraction;
  EXPECT_NE(probe.checksum(), 0u);
}

TEST(BenchRun, EachRunHasItsOwnScratchFolderRemovedWithItsFiles) {
  // Kept outside the block so the paths can still be checked once both folders' destructors have
  // run.
  std::filesystem::path first, second;
  {
    const bench::ScratchDir a("zorvi-bench-test"), b("zorvi-bench-test");
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::filesystem::is_directory(first));
    EXPECT_TRUE(std::filesystem::is_directory(second));
    // A nested file means that removal has to be recursive. The temporary stream closes at the end
    // of its statement, before the folder goes.
    std::filesystem::create_directories(first / "models");
    std::ofstream(first / "models" / "w.safetensors") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST(BenchRun, ErrorsBecomeAStatusWithTheirText) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int status;
    // Empty means nothing at all may be printed; otherwise each text must appear somewhere in the
    // output.
    std::vector<std::string> printed;  // on standard error
  };
  const std::vector<Case> cases = {
      {"success", [] { return 0; }, 0, {}},
      {"own status", [] { return 2; }, 2, {}},
      {"error with its cause",
       []() -> int {
         // The inner throw gives wrap_current an exception in flight, so both the outer message
         // and its cause can be expected in the output.
         try {
           throw std::runtime_error("disk full");
         } catch (...) {
           throw Error::wrap_current("cannot write safetensors file /tmp/x");
         }
       },
       1,
       {"Error: cannot write safetensors file /tmp/x", "disk full"}},
      {"other exception",
       []() -> int { throw std::out_of_range("index 9"); },
       1,
       {"Error: index 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Exceptions become status 1, while a body's own return value, such as 2, passes through
    // unchanged.
    const int status = bench::run_reporting_errors(c.body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    if (c.printed.empty()) {
      EXPECT_EQ(err, "");
    }
    for (const auto& text : c.printed) EXPECT_NE(err.find(text), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace zorvi
