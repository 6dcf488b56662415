#pragma once
// One full generation step of a speech language model, timed: the main transformer (with the
// cross-attention source and condition when the model takes them), the depth transformer drawing
// every codebook (top-k 250), and the codec's decode of the frame. Shared by the step benchmark
// and the benchmarks that compare a server's time per step with the bare model's.

#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/conditioners.h"
#include "model/lm.h"
#include "model/sampler.h"
#include "model/testing/lm_weights.h"
#include "model/weights.h"
#include "model/yeno.h"

#include "bench/bench_timing.h"

namespace zorvi::bench {

// What a text-to-speech model attends to besides its tokens; nothing for the other models.
struct StepExtras {
  std::optional<at::Tensor> cross_source;
  const Condition* condition = nullptr;
};

inline int64_t elem_bytes(at::ScalarType dtype) {
  return dtype == at::kFloat ? 4 : 2;
}

// Medians over the timed steps, in milliseconds.
struct StepTimes {
  double lm_ms = 0;
  double codec_ms = 0;
  double probe_ms = 0;  // the probe run after each step; 0 without one
  int steps = 0;

  double total_ms() const { return lm_ms + codec_ms; }
};

// Runs `warmup` then `steps` steps of `lm` from its current state, with synthetic token inputs;
// `codec` (may be null) decodes each drawn frame. Only the last `steps` are timed. `probe` (may
// be empty), given the count of steps taken in this call, runs and is timed after each timed
// step, so that a bound measured by it sees the machine the steps saw.
inline StepTimes time_lm_steps(MultistreamLm& lm, Yeno* codec, const StepExtras& extras, int warmup,
                               int steps, const std::function<void(int)>& probe = nullptr) {
  using std::chrono::duration;
  const auto ms_since = [](Clock::time_point t0) {
    return duration<double, std::milli>(Clock::now() - t0).count();
  };
  TokenSampler text_sampler(1, SamplingMode::top_k(25, 0.8));
  TokenSampler audio_sampler(1, SamplingMode::top_k(250, 0.8));
  const auto ids = [&](std::int64_t v) {
    return at::full({1, 1}, v, at::TensorOptions().dtype(at::kLong).device(lm.device()));
  };
  // Inputs cycle over the vocabularies, leaving out the last audio code (the padding).
  const auto audio_codes = static_cast<std::int64_t>(lm.audio_vocab_size()) - 1;
  const auto text_ids =
      std::min<std::int64_t>(100, static_cast<std::int64_t>(lm.text_in_vocab_size()));
  std::vector<double> lm_times, codec_times, probe_times;
  for (int s = 0; s < warmup + steps; ++s) {
    std::vector<std::optional<at::Tensor>> audio;
    for (std::size_t c = 0; c < lm.num_audio_inputs(); ++c)
      audio.emplace_back(ids((s * 7 + static_cast<std::int64_t>(c)) % audio_codes));
    const auto t0 = Clock::now();
    const LmOutput out =
        extras.cross_source
            ? lm.forward_cross(ids(s % text_ids), std::move(audio), *extras.cross_source,
                               extras.condition, nullptr)
            : lm.forward(ids(s % text_ids), std::move(audio), extras.condition, nullptr);
    const std::uint32_t text = text_sampler.sample(out.logits[0][0]);
    const auto codes = lm.sample_audio(out.hidden, text, {}, audio_sampler);
    const double lm_ms = ms_since(t0);
    double codec_ms = 0;
    if (codec != nullptr && codes) {
      const std::int64_t n = codec->config().num_codebooks;
      std::vector<std::uint32_t> frame(codes->begin(), codes->end());
      frame.resize(static_cast<std::size_t>(n), 0);
      const at::Tensor c = token_ids_tensor(frame, {1, n, 1}, lm.device());
      const auto t1 = Clock::now();
      codec->decode_step(StreamTensor(c), StreamMask());
      codec_ms = ms_since(t1);
    }
    if (s >= warmup) {
      lm_times.push_back(lm_ms);
      codec_times.push_back(codec_ms);
      if (probe) {
        const auto t2 = Clock::now();
        probe(s + 1);
        probe_times.push_back(ms_since(t2));
      }
    }
  }
  StepTimes times;
  times.steps = steps;
  if (steps > 0) {
    times.lm_ms = median(lm_times);
    times.codec_ms = median(codec_times);
    times.probe_ms = median(probe_times);
  }
  return times;
}

}  // namespace zorvi::bench
