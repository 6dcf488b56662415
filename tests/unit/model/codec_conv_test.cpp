// Streaming convolutions: chunked steps against the whole-signal pass, state carried per batch
// slot under a mask, resets, and the weight layouts they read.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <limits>

#include "model/kernel_pool.h"
#include "codec_test_support.h"
#include "model/conv.h"
#include "model/conv_kernels.h"
#include "model/cpu_features.h"
#include "model/testing/kernel_isas.h"
#include "base/error.h"
#include "tests/unit/support/error_of.h"
#include "model/streaming.h"

namespace zorvi {
namespace {

using testing::error_of;
using testing::kNoError;

class CodecPad1d : public codec_test::OneThreadTest {};
class CodecConv : public codec_test::OneThreadTest {};
class CodecConvMask : public codec_test::OneThreadTest {};
class CodecConvReset : public codec_test::OneThreadTest {};
class CodecConvTr : public codec_test::OneThreadTest {};
class CodecConvTrMask : public codec_test::OneThreadTest {};
class CodecConvWeights : public codec_test::OneThreadTest {};

using codec_test::feed_in_chunks;
using codec_test::test_signal;
using codec_test::weights_of;

at::Tensor randn(std::vector<int64_t> shape, uint64_t seed) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  return at::randn(shape, gen);
}

// `check(level)` under each kernel level this CPU has, the level named in failures: the
// library's convolutions at baseline, then each form of the hand-written ones.
template <class Check>
void at_every_kernel_level(const Check& check) {
  for (const auto level : testing::kernel_isas_here()) {
    kernels::KernelIsaCap cap(level);
    SCOPED_TRACE(testing::kernel_isa_name(level));
    check(level);
  }
}

// Whether the hand-written convolutions run at `level` (below it they decline).
bool convolutions_run(kernels::KernelIsa level) {
  return level >= kernels::KernelIsa::avx2;
}

// The convolution's own routes (input frames times the weight for a few output frames, the
// hand-written stride-1 convolution, oneDNN for one input channel) give the library's
// convolution, with and without bias, for batches of one and several slots.
TEST_F(CodecConv, EveryRouteMatchesTheLibrarysConvolution) {
  struct Case {
    int64_t batch, in, out, kernel, stride, dilation, length;
    bool bias;
  };
  const std::vector<Case> cases = {
      {1, 512, 1024, 16, 8, 1, 24, true},  // two frames: the codec's last stride convolution
      {3, 64, 96, 4, 2, 1, 4, false},      // one frame
      {2, 16, 8, 3, 1, 1, 6, true},        // four frames, the most the product takes
      {2, 16, 8, 3, 1, 1, 7, true},        // five: too short for several slots, the library's
      {1, 16, 8, 3, 1, 1, 7, true},        // five for one slot: the stride-1 kernel
      {1, 1, 64, 7, 1, 1, 1926, true},     // one input channel (the codec's first convolution)
      {4, 1, 8, 7, 1, 1, 40, false},
      {2, 64, 32, 3, 1, 1, 1922, true},  // a residual block's: whole tiles of frames
      {3, 5, 7, 3, 1, 2, 131, true},     // dilated; channels and frames off the tiles
      {2, 32, 64, 1, 1, 1, 33, false},   // kernel 1, one frame past two vectors
      {1, 512, 256, 3, 1, 1, 18, true},  // one slot's last block: channels split over threads
      {64, 8, 4, 3, 1, 1, 17, true},     // 15 frames for many slots: the library's
      {2, 7, 5, 3, 2, 1, 2, true},       // shorter than the kernel: no frame
  };
  at_every_kernel_level([&](kernels::KernelIsa) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "in " << c.in << " kernel " << c.kernel << " length " << c.length << " batch "
                   << c.batch << " dilation " << c.dilation);
      const auto w = randn({c.out, c.in, c.kernel}, 3);
      std::optional<at::Tensor> b;
      if (c.bias) b = randn({c.out}, 4);
      const Conv1d conv{w, b, 0, c.stride, c.dilation, 1};
      const auto x = randn({c.batch, c.in, c.length}, 5);
      if (c.length < c.kernel) {
        EXPECT_THROW(conv.forward(x), std::exception);
        continue;
      }
      const std::vector<int64_t> stride{c.stride}, padding{0}, dilation{c.dilation};
      auto want = at::conv1d(x.to(at::kDouble), w.to(at::kDouble), c10::optional<at::Tensor>(),
                             stride, padding, dilation);
      if (b) want = want + b->to(at::kDouble).view({1, -1, 1});
      const auto got = conv.forward(x);
      EXPECT_EQ(got.sizes(), want.sizes());
      EXPECT_TRUE(got.is_contiguous());
      EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1e-4, 1e-4))
          << (got.to(at::kDouble) - want).abs().max();
    }
  });
}

// A few frames' windows are gathered from the carried frames and the step's own as the joined
// signal's unfolded windows are (windows inside the carried frames, across both, inside the
// step's; views read as their values), and the product's outputs come back frame last; a
// convolution reading both in place gives what it gives on the joined signal, bit for bit.
TEST_F(CodecConv, FewFramesAreGatheredFromTheCarriedFramesAndTheStep) {
  struct Case {
    int64_t batch, in, kernel, stride, held, own, frames;
  };
  const std::vector<Case> cases = {
      {1, 3, 3, 1, 2, 2, 2}, {2, 5, 4, 2, 2, 4, 2}, {3, 2, 16, 8, 8, 16, 2},
      {2, 4, 3, 1, 0, 6, 4}, {1, 7, 5, 1, 6, 1, 3}, {4, 3, 4, 2, 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kernel " << c.kernel << " stride " << c.stride
                                      << " carried " << c.held << " own " << c.own);
    const auto x = randn({c.batch, c.in, c.own + 3}, 6).narrow(2, 1, c.own);  // a view
    std::optional<at::Tensor> carried;
    if (c.held > 0) carried = randn({c.batch, c.in, c.held}, 7);
    const auto joined = carried ? at::cat({*carried, x}, 2) : x;
    const auto want = joined.unfold(2, c.kernel, c.stride)
                          .narrow(2, 0, c.frames)
                          .permute({0, 2, 1, 3})
                          .reshape({c.batch * c.frames, -1});
    const auto rows = kernels::frame_rows(carried, x, c.kernel, c.stride, c.frames);
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(at::equal(*rows, want));
    const auto products = randn({c.batch * c.frames, 6}, 8);
    const auto last = kernels::frames_last(products, c.batch, c.frames);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(at::equal(*last, products.view({c.batch, c.frames, 6}).permute({0, 2, 1})));
    if (carried) {
      const Conv1d conv{randn({5, c.in, c.kernel}, 9), randn({5}, 10), 0, c.stride, 1, 1};
      at_every_kernel_level([&](kernels::KernelIsa) {
        EXPECT_TRUE(at::equal(conv.forward_joined(*carried, x), conv.forward(joined)));
      });
    }
  }
  EXPECT_FALSE(kernels::frame_rows(std::nullopt, at::randn({1, 2, 3}), 4, 1, 1));  // too short
  EXPECT_FALSE(kernels::frame_rows(at::randn({2, 2, 1}), at::randn({1, 2, 3}), 2, 1, 1));
  EXPECT_FALSE(kernels::frames_last(at::randn({5, 3}), 2, 2));
}

// The stride-1 kernel reads a view as its values (a slot's frames cut from a longer signal) and
// carried frames in place, is the same at any thread count, and declines what it does not cover.
TEST_F(CodecConv, StrideOneKernelTakesViewsAndDeclinesTheRest) {
  const auto w = randn({6, 4, 3}, 6), b = randn({6}, 7);
  const auto signal = randn({2, 4, 300}, 8);
  const auto view = signal.narrow(2, 10, 200);
  ASSERT_FALSE(view.is_contiguous());
  at_every_kernel_level([&](kernels::KernelIsa level) {
    const auto got = kernels::stride_one_conv1d(std::nullopt, view, w, b, 1);
    ASSERT_EQ(got.has_value(), convolutions_run(level));
    if (got) {
      EXPECT_TRUE(at::allclose(got->sum, at::conv1d(view.contiguous(), w, b), 1e-5, 1e-5));
      zorvi::kernels::set_kernel_threads(3);
      const auto threaded = kernels::stride_one_conv1d(std::nullopt, view, w, b, 1);
      zorvi::kernels::set_kernel_threads(1);
      EXPECT_TRUE(at::equal(got->sum, threaded->sum));
    }

    // Carried frames read in place equal the convolution of the joined signal: carried frames
    // within the first block, past it, and more than the kernel's reach; slots of a few frames,
    // which are convolved side by side.
    struct Carried {
      int64_t carried, length, kernel, dilation;
    };
    for (const auto& c : std::vector<Carried>{{2, 150, 3, 1},
                                              {6, 40, 7, 1},
                                              {4, 33, 3, 2},
                                              {130, 70, 3, 1},
                                              {2, 1, 3, 1},
                                              {2, 16, 3, 1},
                                              {4, 12, 3, 2},
                                              {0, 17, 1, 1}}) {
      SCOPED_TRACE(::testing::Message() << "carried " << c.carried << " length " << c.length);
      const auto wk = randn({5, 3, c.kernel}, 10);
      const auto head = randn({2, 3, c.carried}, 11), tail = randn({2, 3, c.length}, 12);
      const Conv1d conv{wk, b.narrow(0, 0, 5), 0, 1, c.dilation, 1};
      const auto joined = conv.forward_joined(head, tail);
      const auto want = at::conv1d(at::cat({head, tail}, -1).to(at::kDouble), wk.to(at::kDouble),
                                   b.narrow(0, 0, 5).to(at::kDouble), std::vector<int64_t>{1},
                                   std::vector<int64_t>{0}, std::vector<int64_t>{c.dilation});
      EXPECT_TRUE(at::allclose(joined.to(at::kDouble), want, 1e-5, 1e-5));
      // The joined windows are made once per slot and block, whoever takes the block's tasks
      // (the library's convolutions need not give the same bits at another thread count).
      if (!convolutions_run(level)) continue;
      zorvi::kernels::set_kernel_threads(3);
      const auto threaded_joined = conv.forward_joined(head, tail);
      zorvi::kernels::set_kernel_threads(1);
      EXPECT_TRUE(at::equal(joined, threaded_joined));
    }

    const auto declines = [&](const std::optional<at::Tensor>& carried, const at::Tensor& x,
                              const at::Tensor& weight, const std::optional<at::Tensor>& bias) {
      return !kernels::stride_one_conv1d(carried, x, weight, bias, 1).has_value();
    };
    EXPECT_TRUE(declines(std::nullopt, view.to(at::kDouble), w.to(at::kDouble), {}));
    EXPECT_TRUE(declines(randn({1, 4, 2}, 9), view, w, {}));             // slots
    EXPECT_TRUE(declines(std::nullopt, view, w.transpose(0, 1), {}));    // not contiguous
    EXPECT_TRUE(declines(std::nullopt, view, randn({6, 5, 3}, 9), {}));  // channels
    EXPECT_TRUE(declines(std::nullopt, view, w, randn({5}, 9)));         // bias size
    EXPECT_TRUE(declines(std::nullopt, view.narrow(2, 0, 2), w, {}));    // no frame
    EXPECT_FALSE(kernels::stride_one_conv1d(std::nullopt, view, w, {}, 0));
  });
}

// Strided convolutions run as stride-1 convolutions over the input's phases, with and without
// carried frames, several slots of short outputs side by side; one slot's short output and
// dilation are left to the caller.
TEST_F(CodecConv, StridedKernelMatchesTheLibrarysConvolution) {
  struct Case {
    int64_t batch, in, out, kernel, stride, carried, length;
  };
  const std::vector<Case> cases = {
      {2, 8, 16, 8, 4, 4, 1920},  // the encoder's first stride convolution
      {1, 16, 8, 10, 5, 5, 480}, {3, 5, 7, 12, 6, 0, 300},  // channels and frames off the tiles
      {2, 4, 6, 5, 2, 3, 70},   // a kernel that is not a multiple of the stride
      {5, 6, 7, 12, 6, 6, 96},  // slots of 17 frames, convolved side by side
      {3, 4, 9, 8, 4, 0, 37},   // slots of 8 frames, no carried ones
  };
  at_every_kernel_level([&](kernels::KernelIsa level) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "stride " << c.stride << " carried " << c.carried);
      const auto w = randn({c.out, c.in, c.kernel}, 13), b = randn({c.out}, 14);
      const auto tail = randn({c.batch, c.in, c.length}, 15);
      const auto head = randn({c.batch, c.in, c.carried}, 16);
      const std::vector<int64_t> stride{c.stride};
      const auto want = at::conv1d(at::cat({head, tail}, -1).to(at::kDouble), w.to(at::kDouble),
                                   b.to(at::kDouble), stride);
      std::optional<at::Tensor> carried;
      if (c.carried > 0) carried = head;
      const auto got = kernels::strided_conv1d(carried, tail, w, b, c.stride);
      ASSERT_EQ(got.has_value(), convolutions_run(level));
      if (got) {
        EXPECT_TRUE(at::allclose(got->sum.to(at::kDouble), want, 1e-4, 1e-4))
            << (got->sum.to(at::kDouble) - want).abs().max();
        // A rearranged weight of another shape is not read.
        const auto other = kernels::strided_conv1d(
            carried, tail, w, b, c.stride, {}, kernels::phase_weight(w.narrow(0, 1, 1), c.stride));
        ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(at::equal(other->sum, got->sum));
      }
      Conv1d conv{w, b, 0, c.stride, 1, 1};
      const auto plain = conv.forward_joined(head, tail);
      EXPECT_TRUE(at::allclose(plain.to(at::kDouble), want, 1e-4, 1e-4));
      // With the weight rearranged once at load, steps read it and give the same frames.
      conv.prepare_kernel_weights();
      ASSERT_TRUE(conv.phased_weight.defined());
      EXPECT_TRUE(at::equal(conv.forward_joined(head, tail), plain));
    }
  });
  const auto w = randn({4, 3, 8}, 17);
  EXPECT_FALSE(kernels::strided_conv1d(std::nullopt, randn({1, 3, 100}, 18), w, {}, 4));  // 24
  EXPECT_FALSE(kernels::strided_conv1d(std::nullopt, randn({1, 3, 400}, 18), w, {}, 1));
}

// The convolution's own ELU against the library's over its whole range, through a kernel-1
// convolution of weight 1 (so the sum is the value itself): exact above zero and within a few
// units in the last place below (where it is alpha·expm1), NaN kept, -inf to -alpha, and lengths
// off the 16-value vectors.
TEST_F(CodecConv, EluMatchesTheLibrarysAcrossItsRange) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values = {0.0f,   -0.0f, 1e-8f, -1e-8f, -1e-4f, -0.3465f, -0.3467f,
                               -0.5f,  -1.0f, -2.5f, -10.0f, -17.0f, -30.0f,   -87.9f,
                               -88.5f, -1e4f, -inf,  inf,    3.5f,   1e30f,    nan};
  for (int i = 0; i < 400; ++i) values.push_back(-20.0f + 0.05f * static_cast<float>(i));
  const auto identity = at::ones({1, 1, 1});
  at_every_kernel_level([&](kernels::KernelIsa level) {
    for (const float alpha : {1.0f, 0.5f}) {
      for (const int64_t n : {int64_t{1}, int64_t{37}, static_cast<int64_t>(values.size())}) {
        SCOPED_TRACE(::testing::Message() << "alpha " << alpha << " n " << n);
        const auto x = at::tensor(values).narrow(0, 0, n).view({1, 1, n});
        const auto got = kernels::stride_one_conv1d(std::nullopt, x, identity, std::nullopt, 1,
                                                    kernels::ConvEpilogue{{}, alpha, false});
        ASSERT_EQ(got.has_value(), convolutions_run(level));
        if (!got) continue;
        ASSERT_FALSE(got->sum.defined());
        const auto want = at::elu(x.to(at::kDouble), alpha).view({-1});
        const auto activated = got->activated.view({-1});
        for (int64_t i = 0; i < n; ++i) {
          const double w = want[i].item<double>();
          const float v = values[static_cast<size_t>(i)], g = activated[i].item<float>();
          if (std::isnan(v)) {
            EXPECT_TRUE(std::isnan(g)) << "at " << v;
          } else if (v > 0 || std::isinf(v)) {
            EXPECT_EQ(g, static_cast<float>(w)) << "at " << v;
          } else {
            EXPECT_NEAR(g, w, 3e-7 * std::abs(w) + 1e-30) << "at " << v;
          }
        }
      }
    }
  });
}

// A residual added after the bias and an activation of the sum, on every route a convolution
// takes (the kernels' own epilogue, the product of a few frames, the library's), with and
// without carried frames: the same as adding and activating after the plain convolution.
TEST_F(CodecConv, FinishAddsTheResidualAndActivatesOnEveryRoute) {
  struct Case {
    const char* route;
    int64_t batch, in, out, kernel, stride, dilation, carried, length;
  };
  const std::vector<Case> cases = {
      {"stride-1 kernel", 2, 6, 9, 3, 1, 2, 4, 200},
      {"stride-1 kernel, kernel 1", 3, 8, 5, 1, 1, 1, 0, 70},
      {"strided kernel", 2, 4, 6, 8, 4, 1, 4, 400},
      {"product of a few frames", 2, 8, 4, 3, 1, 1, 0, 5},
      {"product of a few frames after carried ones", 3, 16, 8, 8, 4, 1, 4, 8},
      {"product of one slot's frames the kernels decline", 1, 8, 6, 12, 6, 1, 6, 96},
      {"slots of a few frames side by side", 8, 4, 4, 3, 1, 1, 2, 10},
      {"strided slots of a few frames side by side", 4, 5, 6, 12, 6, 1, 6, 96},
      {"library (dilated stride)", 1, 3, 4, 3, 2, 2, 0, 40},
  };
  const Activation elu{Activation::Kind::Elu, 1.0};
  const Activation half_elu{Activation::Kind::Elu, 0.5};
  const Activation gelu{Activation::Kind::Gelu, 0.0};
  at_every_kernel_level([&](kernels::KernelIsa) {
    for (const auto& c : cases) {
      const auto w = randn({c.out, c.in, c.kernel}, 21), b = randn({c.out}, 22);
      const Conv1d conv{w, b, 0, c.stride, c.dilation, 1};
      const auto tail = randn({c.batch, c.in, c.length}, 23);
      std::optional<at::Tensor> head;
      if (c.carried > 0) head = randn({c.batch, c.in, c.carried}, 24);
      const auto joined = head ? at::cat({*head, tail}, -1) : tail;
      const auto plain = conv.forward(joined);
      const auto residual = randn(plain.sizes().vec(), 25);
      for (const auto& activation : {elu, half_elu, gelu}) {
        for (const bool keep_sum : {true, false}) {
          SCOPED_TRACE(::testing::Message() << c.route << ", alpha " << activation.parameter
                                            << ", keep sum " << keep_sum);
          const auto got =
              conv.forward_finished(head, tail, ConvFinish{residual, activation, keep_sum});
          const auto sum = plain + residual;
          ASSERT_TRUE(got.activated.defined());
          EXPECT_TRUE(at::allclose(got.activated, apply_activation(sum, activation), 1e-5, 1e-5));
          if (keep_sum) {
            ASSERT_TRUE(got.sum.defined());
            EXPECT_TRUE(at::allclose(got.sum, sum, 1e-5, 1e-5));
          }
        }
      }
      const auto only_sum = conv.forward_finished(head, tail, ConvFinish{residual, {}, false});
      EXPECT_TRUE(at::allclose(only_sum.sum, plain + residual, 1e-5, 1e-5)) << c.route;
      EXPECT_FALSE(only_sum.activated.defined());
    }
  });

  // A residual that does not match the output is refused, never broadcast.
  const Conv1d conv{randn({4, 3, 3}, 26), std::nullopt, 0, 1, 1, 1};
  const auto x = randn({2, 3, 50}, 27);
  for (const auto& residual : {randn({2, 4, 1}, 28), randn({1, 4, 48}, 28)}) {
    EXPECT_FALSE(kernels::stride_one_conv1d(std::nullopt, x, conv.weight, std::nullopt, 1,
                                            kernels::ConvEpilogue{residual, 1.0f, true}));
    EXPECT_THROW(conv.forward_finished(std::nullopt, x, ConvFinish{residual, elu, true}), Error);
  }
}

// A convolution and a kernel-1 convolution over its elu in one pass give the two calls' values
// bit for bit (each output summed in the same order), and the double reference within rounding:
// frames off the 16-frame vectors and the 96-frame blocks, channels off the tiles, carried frames
// absent, within the first block and past it, one slot and several, one thread and three.
TEST_F(CodecConv, ResidualPairIsTheTwoConvolutionsBitForBit) {
  struct Case {
    int64_t batch, in, hidden, out, kernel, dilation, carried, length;
    int threads;
    float alpha;
  };
  const std::vector<Case> cases = {
      {1, 8, 4, 8, 3, 1, 0, 229, 1, 1.0f},      // three blocks, the last one 35 frames
      {3, 16, 8, 16, 3, 1, 2, 301, 1, 1.0f},    // carried frames, as a step's
      {5, 6, 5, 7, 3, 2, 4, 97, 3, 0.5f},       // dilated; channels off the tiles
      {2, 32, 16, 32, 3, 1, 2, 1919, 3, 1.0f},  // a residual block's widths, halved
      {4, 12, 6, 12, 3, 1, 130, 70, 3, 1.0f},   // carried frames past the first block
      {2, 4, 2, 4, 3, 1, 2, 33, 1, 1.0f},       // 33 frames: one past two vectors
      {2, 8, 4, 8, 1, 1, 0, 45, 1, 1.0f},       // a kernel-1 first convolution
  };
  const int previous = zorvi::kernels::kernel_threads();
  at_every_kernel_level([&](kernels::KernelIsa level) {
    if (!convolutions_run(level)) return;  // the library's two convolutions: nothing to pair
    for (const auto& c : cases) {
      const auto w = randn({c.hidden, c.in, c.kernel}, 31), b = randn({c.hidden}, 32);
      const auto w2 = randn({c.out, c.hidden, 1}, 33), b2 = randn({c.out}, 34);
      const auto x = randn({c.batch, c.in, c.length}, 35);
      std::optional<at::Tensor> carried;
      if (c.carried > 0) carried = randn({c.batch, c.in, c.carried}, 36);
      const int64_t frames = c.carried + c.length - (c.kernel - 1) * c.dilation;
      const auto residual = randn({c.batch, c.out, frames}, 37);
      // The double reference: the joined signal's convolution, elu, the kernel-1 convolution, the
      // residual, elu.
      const auto joined = carried ? at::cat({*carried, x}, -1) : x;
      const auto hidden_want =
          at::elu(at::conv1d(joined.to(at::kDouble), w.to(at::kDouble), b.to(at::kDouble),
                             std::vector<int64_t>{1}, std::vector<int64_t>{0},
                             std::vector<int64_t>{c.dilation}),
                  c.alpha);
      const auto sum_want = at::conv1d(hidden_want, w2.to(at::kDouble), b2.to(at::kDouble)) +
                            residual.to(at::kDouble);
      zorvi::kernels::set_kernel_threads(c.threads);
      for (const bool keep_sum : {true, false}) {
        SCOPED_TRACE(::testing::Message()
                     << "batch " << c.batch << " carried " << c.carried << " length " << c.length
                     << " threads " << c.threads << " keep sum " << keep_sum);
        const kernels::ConvEpilogue epilogue{residual, c.alpha, keep_sum};
        const auto fused =
            kernels::residual_pair_conv1d(carried, x, w, b, c.dilation, c.alpha, w2, b2, epilogue);
        ASSERT_TRUE(fused.has_value());
        const auto hidden = kernels::stride_one_conv1d(carried, x, w, b, c.dilation,
                                                       kernels::ConvEpilogue{{}, c.alpha, false});
        ASSERT_TRUE(hidden.has_value());
        const auto apart =
            kernels::stride_one_conv1d(std::nullopt, hidden->activated, w2, b2, 1, epilogue);
        ASSERT_TRUE(apart.has_value());
        ASSERT_TRUE(fused->activated.defined());
        EXPECT_TRUE(at::equal(fused->activated, apart->activated));
        EXPECT_EQ(fused->sum.defined(), keep_sum);
        if (keep_sum) {
          EXPECT_TRUE(at::equal(fused->sum, apart->sum));
          EXPECT_TRUE(at::allclose(fused->sum.to(at::kDouble), sum_want, 1e-4, 1e-4))
              << (fused->sum.to(at::kDouble) - sum_want).abs().max();
        }
        EXPECT_TRUE(
            at::allclose(fused->activated.to(at::kDouble), at::elu(sum_want, c.alpha), 1e-4, 1e-4));
      }
      zorvi::kernels::set_kernel_threads(previous);
    }

    // Declined: too short for the tiles, too few blocks for the threads, a pointwise weight that is
    // not one, not f32.
    const auto w = randn({4, 8, 3}, 38), w2 = randn({8, 4, 1}, 39);
    const auto declines = [&](int64_t batch, int64_t length, const at::Tensor& pointwise,
                              at::ScalarType type = at::kFloat) {
      const auto x = randn({batch, 8, length}, 40).to(type);
      return !kernels::residual_pair_conv1d(std::nullopt, x, w.to(type), std::nullopt, 1, 1.0f,
                                            pointwise.to(type), std::nullopt, {})
                  .has_value();
    };
    EXPECT_FALSE(declines(2, 200, w2));
    EXPECT_TRUE(declines(2, 33, w2));                     // 31 frames
    EXPECT_TRUE(declines(1, 98, w2));                     // one block for one thread
    EXPECT_TRUE(declines(2, 200, randn({8, 4, 3}, 41)));  // kernel 3
    EXPECT_TRUE(declines(2, 200, randn({8, 5, 1}, 41)));  // channels
    EXPECT_TRUE(declines(2, 200, w2, at::kDouble));
  });
}

// The AVX2 and AVX-512 forms sum each output in the same order: where the CPU has both they give
// the same bits, on each route (blocks and their edges, carried frames, slots side by side,
// strided, the pair) with the whole epilogue.
TEST_F(CodecConv, EveryKernelFormGivesTheSameBits) {
  struct Case {
    int64_t batch, in, out, kernel, stride, dilation, carried, length;
  };
  const std::vector<Case> cases = {
      {2, 6, 9, 3, 1, 2, 4, 200},   // dilated, carried; channels and frames off the tiles
      {1, 16, 8, 3, 1, 1, 0, 231},  // the last block 37 frames
      {8, 4, 5, 3, 1, 1, 2, 10},    // slots side by side
      {2, 4, 6, 8, 4, 1, 4, 400},   // strided
      {4, 5, 6, 12, 6, 1, 6, 96},   // strided slots side by side
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "batch " << c.batch << " stride " << c.stride << " length " << c.length);
    const auto w = randn({c.out, c.in, c.kernel}, 71), b = randn({c.out}, 72);
    const auto w2 = randn({c.in, c.out, 1}, 73), b2 = randn({c.in}, 74);
    const auto x = randn({c.batch, c.in, c.length}, 75);
    std::optional<at::Tensor> carried;
    if (c.carried > 0) carried = randn({c.batch, c.in, c.carried}, 76);
    const int64_t span = c.carried + c.length - (c.kernel - 1) * c.dilation;
    const int64_t frames = c.stride == 1 ? span : (span - 1) / c.stride + 1;
    const kernels::ConvEpilogue epilogue{randn({c.batch, c.out, frames}, 77), 0.5f, true};
    const kernels::ConvEpilogue pair_epilogue{randn({c.batch, c.in, frames}, 78), 1.0f, true};
    std::vector<at::Tensor> first;
    for (const auto level : testing::kernel_isas_here()) {
      if (!convolutions_run(level)) continue;
      kernels::KernelIsaCap cap(level);
      SCOPED_TRACE(testing::kernel_isa_name(level));
      const auto y = c.stride == 1
                         ? kernels::stride_one_conv1d(carried, x, w, b, c.dilation, epilogue)
                         : kernels::strided_conv1d(carried, x, w, b, c.stride, epilogue);
      ASSERT_TRUE(y.has_value());
      std::vector<at::Tensor> outputs = {y->sum, y->activated};
      if (c.stride == 1 && frames >= 32) {
        const auto pair = kernels::residual_pair_conv1d(carried, x, w, b, c.dilation, 1.0f, w2, b2,
                                                        pair_epilogue);
        ASSERT_TRUE(pair.has_value());
        outputs.push_back(pair->sum);
        outputs.push_back(pair->activated);
      }
      if (first.empty()) {
        first = outputs;
        continue;
      }
      ASSERT_EQ(outputs.size(), first.size());
      for (size_t i = 0; i < outputs.size(); ++i) EXPECT_TRUE(at::equal(outputs[i], first[i]));
    }
  }
}

// A transposed convolution is the product of its input frames with the weight, overlapped and
// added a chunk of `stride` taps at a time (the library's where the kernels decline): any number
// of frames, kernels that are not a multiple of the stride, strides past the kernel.
TEST_F(CodecConvTr, EveryRouteMatchesTheLibrarysTransposedConvolution) {
  struct Case {
    int64_t batch, in, out, kernel, stride, frames;
    bool bias;
  };
  const std::vector<Case> cases = {
      {1, 1024, 512, 16, 8, 1, true},  // the decoder's first upsampling layer, one frame
      {2, 64, 32, 8, 4, 2, false},     // overlapping frames
      {3, 16, 8, 3, 5, 4, true},       // gaps between frames (stride past the kernel)
      {2, 16, 8, 4, 2, 5, true},       // five frames
      {1, 128, 64, 8, 4, 480, true},   // the decoder's last upsampling layer at batch 1
      {2, 32, 16, 10, 5, 96, false},   // several slots of many frames
      {1, 24, 8, 5, 2, 37, true},      // three chunks, the last one tap wide
      {2, 16, 8, 3, 5, 40, true},      // many frames with gaps: the output ends before a block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "in " << c.in << " frames " << c.frames);
    const auto w = randn({c.in, c.out, c.kernel}, 6);
    std::optional<at::Tensor> b;
    if (c.bias) b = randn({c.out}, 7);
    const NormConvTr1d conv(w, b, c.stride, 1);
    const auto x = randn({c.batch, c.in, c.frames}, 8);
    auto want = at::conv_transpose1d(x.to(at::kDouble), w.to(at::kDouble), {}, c.stride);
    if (b) want = want + b->to(at::kDouble).view({1, -1, 1});
    const auto got = conv.forward(x);
    EXPECT_EQ(got.sizes(), want.sizes());
    EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1e-4, 1e-4))
        << (got.to(at::kDouble) - want).abs().max();
  }
}

StreamableConv1d make_conv(int64_t in, int64_t out, int64_t kernel, int64_t stride,
                           int64_t dilation, PadMode mode, bool causal = true, uint64_t seed = 1) {
  NormConv1d conv(randn({out, in, kernel}, seed), randn({out}, seed + 1),
                  ConvSettings{0, stride, dilation, 1});
  return StreamableConv1d(std::move(conv), causal, mode);
}

TEST_F(CodecPad1d, PadsWithZerosOrEdgeSamplesAndRefusesReflect) {
  auto x = at::tensor({1.0f, 2.0f, 3.0f}).view({1, 1, 3});
  EXPECT_TRUE(at::equal(pad1d(x, 2, 1, PadMode::Constant),
                        at::tensor({0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 0.0f}).view({1, 1, 6})));
  EXPECT_TRUE(at::equal(pad1d(x, 2, 1, PadMode::Replicate),
                        at::tensor({1.0f, 1.0f, 1.0f, 2.0f, 3.0f, 3.0f}).view({1, 1, 6})));
  EXPECT_EQ(error_of([&] { pad1d(x, 1, 0, PadMode::Reflect); }),
            "pad-mode 'reflect' is not supported");
  EXPECT_NE(error_of([&] { pad1d(at::zeros({1, 1, 0}), 2, 0, PadMode::Replicate); }), kNoError);
}

struct ConvCase {
  int64_t kernel, stride, dilation;
  PadMode mode;
};

class CodecConvChunks : public codec_test::OneThreadParamTest<std::tuple<ConvCase, int64_t>> {};

// Chunked steps give the frames of the whole-signal pass that are complete so far.
TEST_P(CodecConvChunks, StepsAgreeWithForwardOnCompletedFrames) {
  const auto [c, chunk] = GetParam();
  at_every_kernel_level([&, c = c, chunk = chunk](kernels::KernelIsa) {
    auto conv = make_conv(3, 4, c.kernel, c.stride, c.dilation, c.mode);
    auto x = test_signal(2, 3, 2000, 7);
    auto whole = conv.forward(x);
    auto streamed =
        feed_in_chunks(x, chunk, [&](const StreamTensor& s) { return conv.step(s, {}); });
    const int64_t frames = 2000 / c.stride;
    ASSERT_EQ(streamed.size(-1), frames);
    ASSERT_EQ(whole.size(-1), (2000 + c.stride - 1) / c.stride);
    EXPECT_TRUE(at::allclose(streamed, whole.narrow(-1, 0, frames), 1e-5, 1e-5));
  });
}

INSTANTIATE_TEST_SUITE_P(Layers, CodecConvChunks,
                         ::testing::Combine(::testing::Values(ConvCase{7, 1, 1, PadMode::Constant},
                                                              ConvCase{3, 1, 2, PadMode::Constant},
                                                              ConvCase{4, 2, 1, PadMode::Replicate},
                                                              ConvCase{10, 5, 1, PadMode::Constant},
                                                              ConvCase{3, 3, 1, PadMode::Constant}),
                                            ::testing::Values(1, 7, 960, 0)));

TEST_F(CodecConv, ChunkTooShortForAFrameIsKeptForTheNext) {
  auto conv = make_conv(1, 1, 8, 4, 1, PadMode::Constant);
  auto x = test_signal(1, 1, 8, 3);
  EXPECT_FALSE(conv.step(StreamTensor(x.narrow(-1, 0, 3)), {}).has_value());
  auto out = conv.step(StreamTensor(x.narrow(-1, 3, 5)), {});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(at::allclose(out.value(), conv.forward(x), 1e-6, 1e-6));
}

TEST_F(CodecConv, KernelSmallerThanStrideIsRefused) {
  EXPECT_EQ(error_of([] { make_conv(1, 1, 3, 4, 1, PadMode::Constant); }),
            "kernel-size 3 is smaller than stride 4");
  EXPECT_EQ(error_of([] { make_conv(1, 1, 4, 4, 1, PadMode::Constant); }), kNoError);
}

TEST_F(CodecConv, NothingInGivesNothingOutAndKeepsState) {
  auto conv = make_conv(2, 2, 4, 2, 1, PadMode::Constant);
  EXPECT_FALSE(conv.step(StreamTensor(), {}).has_value());
  EXPECT_FALSE(conv.pending_input().has_value());
  conv.step(StreamTensor(test_signal(1, 2, 5, 1)), {});
  auto before = *conv.pending_input();
  EXPECT_FALSE(conv.step(StreamTensor(), {}).has_value());
  EXPECT_TRUE(conv.pending_input()->is_same(before));
}

TEST_F(CodecConv, ResetStateAppliesLeftPaddingAgain) {
  auto conv = make_conv(1, 2, 5, 1, 1, PadMode::Constant);
  auto x = test_signal(1, 1, 30, 2);
  auto first = conv.step(StreamTensor(x), {}).value();
  conv.reset_state();
  auto again = conv.step(StreamTensor(x), {}).value();
  EXPECT_TRUE(at::equal(first, again));
}

// A slot whose mask flag is 0 keeps its carried samples exactly; on the first step it starts
// from zeros.
TEST_F(CodecConvMask, InactiveSlotKeepsItsPendingRow) {
  auto conv = make_conv(2, 3, 4, 2, 1, PadMode::Constant);
  StreamMask slot0_only({true, false}, at::kCPU);
  conv.step(StreamTensor(test_signal(2, 2, 4, 1)), slot0_only);
  EXPECT_TRUE(at::equal(conv.pending_input()->select(0, 1), at::zeros({2, 2})));

  conv.step(StreamTensor(test_signal(2, 2, 4, 2)), {});
  auto before = conv.pending_input()->clone();
  conv.step(StreamTensor(test_signal(2, 2, 4, 3)), slot0_only);
  EXPECT_TRUE(at::equal(conv.pending_input()->select(0, 1), before.select(0, 1)));
  EXPECT_FALSE(at::equal(conv.pending_input()->select(0, 0), before.select(0, 0)));
}

TEST_F(CodecConvMask, ChangingChunkShapeUnderAMaskIsRefusedAndStateKept) {
  StreamMask all({true, true}, at::kCPU);
  {
    // Kernel = stride: a chunk that consumes everything leaves no tail where one existed.
    auto conv = make_conv(1, 1, 2, 2, 1, PadMode::Constant);
    conv.step(StreamTensor(test_signal(2, 1, 3, 1)), all);
    auto before = *conv.pending_input();
    EXPECT_EQ(error_of([&] { conv.step(StreamTensor(test_signal(2, 1, 1, 2)), all); }),
              "streaming conv1d should only be used with constant steps");
    EXPECT_TRUE(conv.pending_input()->is_same(before));
  }
  {
    auto conv = make_conv(1, 1, 4, 2, 1, PadMode::Constant);
    conv.step(StreamTensor(test_signal(2, 1, 4, 1)), all);
    auto message = error_of([&] { conv.step(StreamTensor(test_signal(2, 1, 3, 2)), all); });
    EXPECT_EQ(message.rfind("streaming conv1d should only be used with constant steps Tensor[", 0),
              0u)
        << message;
    EXPECT_NE(message.find("[2, 1, 3]"), std::string::npos) << message;
    EXPECT_NE(message.find("[2, 1, 2]"), std::string::npos) << message;
    EXPECT_EQ(conv.pending_input()->size(-1), 2);
  }
}

TEST_F(CodecConvReset, ResetBatchIdxZeroesOnlyThatRow) {
  auto conv = make_conv(2, 2, 4, 2, 1, PadMode::Constant);
  conv.reset_batch_idx(1);  // no state yet: nothing to do
  conv.step(StreamTensor(test_signal(2, 2, 9, 4)), {});
  auto before = conv.pending_input()->clone();
  conv.reset_batch_idx(1);
  EXPECT_TRUE(at::equal(conv.pending_input()->select(0, 0), before.select(0, 0)));
  EXPECT_TRUE(at::equal(conv.pending_input()->select(0, 1), at::zeros_like(before.select(0, 1))));
  EXPECT_ANY_THROW(conv.reset_batch_idx(2));
}

// The carried tail can be a view of the caller's chunk; resetting a slot must not write into it.
TEST_F(CodecConvReset, ResetBatchIdxNeverWritesIntoTheCallersInput) {
  auto conv = make_conv(1, 1, 2, 2, 1, PadMode::Constant);
  auto x = test_signal(2, 1, 3, 5);
  auto copy = x.clone();
  conv.step(StreamTensor(x), {});
  conv.reset_batch_idx(1);
  EXPECT_TRUE(at::equal(x, copy));
}

// A step with a kernel-1 convolution after it, in one pass or apart (a short chunk), keeps the
// step's state as the step alone does: carried frames, a masked slot's kept row, a reset slot.
TEST_F(CodecConvMask, StepThenPointwiseKeepsTheStepsState) {
  at_every_kernel_level([&](kernels::KernelIsa) {
    auto paired = make_conv(8, 4, 3, 1, 2, PadMode::Constant, true, 50);
    auto alone = make_conv(8, 4, 3, 1, 2, PadMode::Constant, true, 50);
    const Conv1d pointwise{randn({8, 4, 1}, 52), randn({8}, 53), 0, 1, 1, 1};
    const Activation elu{Activation::Kind::Elu, 1.0};
    const ConvFinish hidden{std::nullopt, elu, false};
    struct Step {
      int64_t length;
      std::vector<bool> active;
      bool reset_slot_1;
    };
    const std::vector<Step> steps = {{150, {true, true, true}, false},
                                     {150, {true, false, true}, false},
                                     {3, {true, true, true}, false},
                                     {200, {false, true, true}, true},
                                     {97, {true, true, true}, false}};
    uint64_t seed = 60;
    for (const auto& s : steps) {
      SCOPED_TRACE(::testing::Message() << "length " << s.length);
      if (s.reset_slot_1) {
        paired.reset_batch_idx(1);
        alone.reset_batch_idx(1);
      }
      const StreamMask mask(s.active, at::kCPU);
      const auto x = test_signal(3, 8, s.length, seed++);
      const int64_t frames = paired.frames_completed_by(s.length);
      ASSERT_EQ(frames, alone.frames_completed_by(s.length));
      const auto residual = randn({3, 8, frames}, seed++);
      const ConvFinish last{residual, elu, true};
      const auto got = paired.step_then_pointwise(StreamTensor(x), mask, hidden, pointwise, last);
      const auto h = alone.step(StreamTensor(x), mask, hidden);
      const auto want = pointwise.forward_finished(std::nullopt, h.activated.value(), last);
      ASSERT_EQ(got.sum.value().size(-1), frames);
      EXPECT_TRUE(at::equal(got.sum.value(), want.sum));
      EXPECT_TRUE(at::equal(got.activated.value(), want.activated));
      EXPECT_TRUE(at::equal(*paired.pending_input(), *alone.pending_input()));
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Transposed convolution

struct TrCase {
  int64_t kernel, stride;
  bool bias;
};

class CodecConvTrChunks : public codec_test::OneThreadParamTest<std::tuple<TrCase, int64_t>> {};

// The whole-sequence transposed convolution is the overlap-add of every chunk, bias counted once.
TEST_P(CodecConvTrChunks, StepsAgreeWithTheWholeSequence) {
  const auto [c, chunk] = GetParam();
  std::optional<at::Tensor> bias;
  if (c.bias) bias = randn({4}, 9);
  NormConvTr1d layer(randn({3, 4, c.kernel}, 8), bias, c.stride, 1);
  StreamableConvTr1d convtr(layer, true);
  auto x = test_signal(2, 3, 50, 11);
  auto streamed =
      feed_in_chunks(x, chunk, [&](const StreamTensor& s) { return convtr.step(s, {}); });
  const int64_t frames = 50 * c.stride;
  ASSERT_EQ(streamed.size(-1), frames);
  EXPECT_TRUE(at::allclose(streamed, layer.forward(x).narrow(-1, 0, frames), 1e-5, 1e-5));
}

INSTANTIATE_TEST_SUITE_P(
    Layers, CodecConvTrChunks,
    ::testing::Combine(::testing::Values(TrCase{4, 2, true}, TrCase{16, 8, true},
                                         TrCase{3, 3, true}, TrCase{4, 2, false},
                                         TrCase{5, 2, true}),
                       ::testing::Values(1, 7, 0)));

TEST_F(CodecConvTr, ChannelWiseWeightExpandsToTheSameDenseConvolution) {
  auto w = randn({5, 1, 4}, 3);
  auto x = test_signal(2, 5, 9, 4);
  auto grouped = at::conv_transpose1d(x, w, {}, 2, 0, 0, 5);
  auto dense = at::conv_transpose1d(x, expand_channelwise_weight(w), {}, 2);
  EXPECT_TRUE(at::allclose(grouped, dense, 1e-6, 1e-6));
}

TEST_F(CodecConvTrMask, InactiveSlotKeepsItsPendingTail) {
  StreamableConvTr1d convtr(NormConvTr1d(randn({2, 2, 4}, 1), randn({2}, 2), 2, 1), true);
  convtr.step(StreamTensor(test_signal(2, 2, 3, 1)), {});
  auto before = convtr.pending_output()->clone();
  convtr.step(StreamTensor(test_signal(2, 2, 3, 2)), StreamMask({false, true}, at::kCPU));
  EXPECT_TRUE(at::equal(convtr.pending_output()->select(0, 0), before.select(0, 0)));
  EXPECT_FALSE(at::equal(convtr.pending_output()->select(0, 1), before.select(0, 1)));

  convtr.reset_batch_idx(1);
  EXPECT_TRUE(at::equal(convtr.pending_output()->select(0, 0), before.select(0, 0)));
  EXPECT_TRUE(at::equal(convtr.pending_output()->select(0, 1), at::zeros({2, 2})));
}

// ---------------------------------------------------------------------------------------------
// Weight layouts, Downsample and Upsample

TEST_F(CodecConvWeights, WeightNormIsFoldedFromGainAndDirection) {
  auto view = weights_of({{"conv.weight_g", at::full({1, 1, 1}, 10.0f)},
                          {"conv.weight_v", at::tensor({3.0f, 4.0f}).view({1, 1, 2})}});
  auto conv = NormConv1d::create(1, 1, 2, true, ConvNorm::WeightNorm, false, {}, view);
  EXPECT_TRUE(at::allclose(conv.weight(), at::tensor({6.0f, 8.0f}).view({1, 1, 2})));

  auto direct = weights_of({{"conv.weight", at::tensor({1.0f, 2.0f}).view({1, 1, 2})},
                            {"conv.weight_g", at::zeros({1, 1, 1})}});
  auto plain = NormConv1d::create(1, 1, 2, true, ConvNorm::WeightNorm, false, {}, direct);
  EXPECT_TRUE(at::equal(plain.weight(), at::tensor({1.0f, 2.0f}).view({1, 1, 2})));
}

TEST_F(CodecConvWeights, RefusalsAndMissingTensorsNameTheProblem) {
  auto empty = weights_of(testing::WeightList{});
  EXPECT_EQ(error_of([&] {
              NormConv1d::create(1, 1, 2, true, ConvNorm::SpectralNorm, false, {}, empty);
            }),
            "SpectralNorm is not supported yet.");
  auto with_weight = weights_of({{"conv.weight", at::zeros({1, 1, 2})}});
  EXPECT_EQ(error_of([&] {
              NormConv1d::create(1, 1, 2, true, ConvNorm::GroupNorm, false, {}, with_weight);
            }),
            "GroupNorm doesn't support causal evaluation.");
  EXPECT_EQ(error_of([&] { Downsample::create(2, 4, true, false, empty); }),
            "only learnt=true is supported");
  EXPECT_EQ(error_of([&] { Upsample::create(2, 4, true, false, empty); }),
            "only learnt=true is supported");
  auto missing = error_of([&] { Downsample::create(2, 4, true, true, empty); });
  EXPECT_NE(missing.find("conv.conv.conv.weight"), std::string::npos) << missing;
  auto misshaped = weights_of({{"conv.conv.conv.weight", at::zeros({4, 4, 3})}});
  missing = error_of([&] { Downsample::create(2, 4, true, true, misshaped); });
  EXPECT_NE(missing.find("conv.conv.conv.weight"), std::string::npos) << missing;
}

TEST_F(CodecConvWeights, DownsampleNeedsTwoLatentFramesForItsFirstOutput) {
  auto down = Downsample::create(2, 4, true, true,
                                 weights_of({{"conv.conv.conv.weight", randn({4, 4, 4}, 1)}}));
  auto x = test_signal(1, 4, 6, 2);
  EXPECT_FALSE(down.step(StreamTensor(x.narrow(-1, 0, 1)), {}).has_value());
  EXPECT_EQ(down.conv().pending_input()->size(-1), 3);
  auto out = down.step(StreamTensor(x.narrow(-1, 1, 1)), {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out.value().size(-1), 1);
  EXPECT_EQ(down.conv().pending_input()->size(-1), 2);
  // Whole-signal pass: odd lengths are completed with a replicated last frame.
  EXPECT_EQ(down.forward(test_signal(1, 4, 25, 3)).size(-1), 13);
}

TEST_F(CodecConvWeights, UpsampleGivesTwoFramesPerCodeFrame) {
  auto w = randn({4, 1, 4}, 5);
  auto up = Upsample::create(2, 4, true, true, weights_of({{"convtr.convtr.convtr.weight", w}}));
  auto x = test_signal(1, 4, 3, 6);
  auto streamed = feed_in_chunks(x, 1, [&](const StreamTensor& s) {
    auto out = up.step(s, {});
    EXPECT_EQ(out.value().size(-1), 2);
    return out;
  });
  auto whole = at::conv_transpose1d(x, w, {}, 2, 0, 0, 4);
  EXPECT_TRUE(at::allclose(streamed, whole.narrow(-1, 0, 6), 1e-6, 1e-6));
}

}  // namespace
}  // namespace zorvi
