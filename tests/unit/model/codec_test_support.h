#pragma once
// Helpers shared by the codec tests: chunked feeding and tie-aware code comparison.

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "model/kernel_pool.h"
#include "codec_test_weights.h"
#include "model/quantization.h"
#include "model/streaming.h"

namespace zorvi::codec_test {

// Codec tests run on tiny tensors, where intra-op threads only add synchronisation; on a busy
// machine (CI runs many test processes at once) they make the suite many times slower.
class OneThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = zorvi::kernels::kernel_threads();
    zorvi::kernels::set_kernel_threads(1);
  }
  void TearDown() override { zorvi::kernels::set_kernel_threads(previous_); }

 private:
  int previous_ = 1;
};

template <class Param>
class OneThreadParamTest : public OneThreadTest, public ::testing::WithParamInterface<Param> {};

// Feeds `x` (…, time) to `step` in chunks of `chunk` samples along the last axis (0: all at
// once) and joins whatever comes out; nothing at all gives an undefined tensor.
inline at::Tensor feed_in_chunks(const at::Tensor& x, int64_t chunk,
                                 const std::function<StreamTensor(const StreamTensor&)>& step) {
  const int64_t length = x.size(-1);
  if (chunk <= 0) chunk = length;
  std::vector<at::Tensor> outputs;
  for (int64_t start = 0; start < length; start += chunk) {
    auto out = step(StreamTensor(x.narrow(-1, start, std::min(chunk, length - start))));
    if (out.has_value()) outputs.push_back(out.value());
  }
  if (outputs.empty()) return {};
  return at::cat(outputs, -1);
}

inline at::Tensor test_signal(int64_t batch, int64_t channels, int64_t length, uint64_t seed) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  auto t = at::arange(length, at::kFloat).view({1, 1, length});
  auto phase = at::rand({batch, channels, 1}, gen) * 6.28;
  return 0.5 * at::sin(t * 0.05 + phase) + 0.1 * at::randn({batch, channels, length}, gen);
}

// Frames (batch, frames) whose codes stay put when the latent moves a little: there the
// quantiser is not on a tie, so codes of two numerically close latents must agree.
inline at::Tensor stable_frames(const SplitRvq& quantizer, const at::Tensor& latent,
                                double eps = 1e-3, int tries = 4) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(99);
  auto reference = quantizer.encode(latent);
  auto stable = at::ones({latent.size(0), latent.size(-1)}, at::kBool);
  for (int i = 0; i < tries; ++i) {
    auto moved = quantizer.encode(latent + eps * at::randn(latent.sizes(), gen));
    stable = stable & (moved == reference).all(1);
  }
  return stable;
}

// The share of (batch, frame) positions where `actual` and `expected` codes agree in every
// codebook, counted over the stable positions only; also the share of stable positions.
struct CodeAgreement {
  double stable_share = 0.0;
  int64_t mismatches = 0;
};

inline CodeAgreement compare_codes(const at::Tensor& actual, const at::Tensor& expected,
                                   const at::Tensor& stable) {
  auto same = (actual == expected).all(1);
  CodeAgreement out;
  out.stable_share = stable.to(at::kFloat).mean().item<double>();
  out.mismatches = (stable & ~same).sum().item<int64_t>();
  return out;
}

}  // namespace zorvi::codec_test
