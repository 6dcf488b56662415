/*
 * Checks tensors that may be absent and the streaming operations built on them. StreamTensor
 * carries either data or nothing, and StreamingBinOp pairs two such operands along time, holding
 * the unmatched end of the longer one until a later step. The tests follow that tail through
 * matching, masking, a failed step, slot resets and copying. Convolution and activations are
 * compared with hand-worked or formula results.
 */
#include "model/streaming.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace zorvi {
namespace {

// Values count up from base in row-major order, so a slice taken from the wrong place shows up in
// a comparison.
StreamTensor seq(int64_t batch, int64_t channels, int64_t t, float base = 0.0f) {
  return StreamTensor(at::arange(batch * channels * t, at::kFloat).view({batch, channels, t}) +
                      base);
}

// Returns -1 for an absent tensor, which keeps it apart from a present one with zero steps.
int64_t len(const StreamTensor& s) {
  return s ? s.value().size(-1) : -1;
}

TEST(StreamTensorTest, SplitAndNarrowEdges) {
  auto x = seq(1, 2, 5);
  struct SplitCase {
    int64_t length;
    int64_t head, tail;  // -1 = nothing
  };
  // With 5 steps, a side left without any is absent rather than zero-length: length 0 gives no
  // head, and 5 gives no tail. Length 9 is cut to 5.
  for (auto c :
       {SplitCase{0, -1, 5}, SplitCase{2, 2, 3}, SplitCase{5, 5, -1}, SplitCase{9, 5, -1}}) {
    auto [h, t] = x.split(-1, c.length);
    EXPECT_EQ(len(h), c.head) << c.length;
    EXPECT_EQ(len(t), c.tail) << c.length;
  }
  auto [h, t] = StreamTensor().split(-1, 3);
  EXPECT_FALSE(h || t);
  // Views, not copies.
  EXPECT_EQ(x.split(-1, 2).first.value().data_ptr(), x.value().data_ptr());

  struct NarrowCase {
    int64_t offset, length, expect;
  };
  // The length is cut to what remains, so offset 3 with length 10 gives 2 steps. An offset at or
  // past the end gives nothing, but length 0 at a valid offset gives a present tensor with zero
  // steps, unlike split.
  for (auto c : {NarrowCase{0, 2, 2}, NarrowCase{3, 10, 2}, NarrowCase{5, 1, -1},
                 NarrowCase{7, 1, -1}, NarrowCase{2, 0, 0}}) {
    EXPECT_EQ(len(x.narrow(-1, c.offset, c.length)), c.expect) << c.offset << "," << c.length;
  }
  EXPECT_EQ(len(x.narrow(-1, 3, 10)), 2);
  EXPECT_TRUE(at::equal(x.narrow(-1, 3, 10).value(), x.value().narrow(-1, 3, 2)));
}

TEST(StreamTensorTest, ConcatSkipsNothing) {
  auto a = seq(1, 2, 2), b = seq(1, 2, 3, 100);
  EXPECT_EQ(len(a.concat(-1, b)), 5);
  EXPECT_TRUE(at::equal(a.concat(-1, b).value().narrow(-1, 0, 2), a.value()));
  EXPECT_EQ(len(StreamTensor().concat(-1, b)), 3);
  EXPECT_EQ(len(a.concat(-1, StreamTensor())), 2);
  EXPECT_FALSE(StreamTensor().concat(-1, StreamTensor()));
  EXPECT_FALSE(StreamTensor().apply_activation({}));
}

TEST(StreamTensorTest, ApplyConvAddsBiasPerChannel) {
  // All-one weights of width 2 sum neighbouring inputs, and each output channel adds its own bias:
  // 1 + 2 + 10 = 13 and 2 + 3 + 10 = 15, then 23 and 25 with the bias of 20.
  Conv1d conv{at::ones({2, 1, 2}), at::tensor({10.0f, 20.0f}), 0, 1, 1, 1};
  auto x = StreamTensor(at::tensor({1.0f, 2.0f, 3.0f}).view({1, 1, 3}));
  auto y = x.apply_conv(conv).value();
  EXPECT_TRUE(at::equal(y, at::tensor({13.0f, 15.0f, 23.0f, 25.0f}).view({1, 2, 2})));
  EXPECT_FALSE(StreamTensor().apply_conv(conv));
}

TEST(StreamMaskTest, FlagsAndTensorAgree) {
  // A default mask has no flags, so even index 99 counts as active.
  StreamMask none;
  EXPECT_TRUE(none.is_none());
  EXPECT_TRUE(none.is_active(0) && none.is_active(99));
  StreamMask m({true, false, true}, at::kCPU);
  EXPECT_FALSE(m.is_active(1));
  EXPECT_TRUE(m.is_active(2));
  EXPECT_TRUE(at::equal(*m.tensor(), at::tensor({1, 0, 1}, at::kByte)));
}

TEST(StreamingBinOpTest, BuffersTheLongerSide) {
  StreamingBinOp op(BinOp::Add, -1);
  EXPECT_FALSE(op.step({}, {}, {}));
  auto left = seq(1, 8, 5), right = seq(1, 8, 3, 100);
  // With no right operand there is nothing to pair, so all 5 left steps wait in the tail.
  EXPECT_FALSE(op.step(left, {}, {}));
  EXPECT_EQ(len(op.lhs_tail()), 5);
  // The 3 new right steps pair with the oldest 3 buffered left steps, leaving 5 - 3 = 2.
  auto out = op.step({}, right, {});
  EXPECT_TRUE(at::equal(out.value(), left.value().narrow(-1, 0, 3) + right.value()));
  EXPECT_EQ(len(op.lhs_tail()), 2);
  EXPECT_FALSE(op.rhs_tail());
  op.reset_state();
  EXPECT_FALSE(op.lhs_tail() || op.rhs_tail());
}

TEST(StreamingBinOpTest, OperandOrderPerOp) {
  auto l = StreamTensor(at::full({1, 1, 2}, 6.0f)), r = StreamTensor(at::full({1, 1, 2}, 3.0f));
  // Operand order shows in the last two: swapped, Sub would give -3 and Div 0.5.
  const std::pair<BinOp, float> cases[] = {
      {BinOp::Add, 9}, {BinOp::Mul, 18}, {BinOp::Sub, 3}, {BinOp::Div, 2}};
  for (auto [kind, want] : cases) {
    StreamingBinOp op(kind, -1);
    EXPECT_FLOAT_EQ(op.step(l, r, {}).value()[0][0][1].item<float>(), want);
  }
}

TEST(StreamingBinOpTest, MaskNeedsAlignedOperands) {
  StreamMask mask({true}, at::kCPU);
  StreamingBinOp op(BinOp::Add, -1);
  EXPECT_TRUE(op.step(seq(1, 8, 3), seq(1, 8, 3), mask));
  try {
    // Pairing 5 steps with 3 would leave a left tail of 2, which a mask does not allow. The
    // message lists that tail, the empty right tail and the two paired parts.
    op.step(seq(1, 8, 5), seq(1, 8, 3), mask);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "cannot use a stream mask with a streaming bin op [1, 8, 2] Empty [1, 8, 3] [1, 8, 3]");
  }
  EXPECT_FALSE(op.lhs_tail() || op.rhs_tail());  // a failed step keeps nothing
}

TEST(StreamingBinOpTest, ResetSlotZeroesOnlyThatSlotAndNeverTheCallersInput) {
  StreamingBinOp op(BinOp::Add, -1);
  auto input = seq(2, 8, 3, 1.0f);
  // A deep copy is needed, because a plain handle would share storage with input and change along
  // with it.
  const auto before = input.value().clone();
  op.step(input, {}, {});
  // The base of 1 makes all input values nonzero, so the zeros in slot 1 can come only from this
  // reset.
  op.reset_batch_idx(1);
  const auto& tail = op.lhs_tail().value();
  EXPECT_EQ(tail.size(-1), 3);
  EXPECT_TRUE(at::equal(tail[0], before[0]));
  EXPECT_EQ(tail[1].abs().sum().item<float>(), 0.0f);
  EXPECT_TRUE(at::equal(input.value(), before));  // the tail was a view of it
  EXPECT_THROW(op.reset_batch_idx(2), Error);
}

TEST(StreamingBinOpTest, CopyStartsEmpty) {
  StreamingBinOp op(BinOp::Add, -1);
  op.step(seq(1, 2, 4), {}, {});
  // The copy begins without the 4 buffered steps, and making it leaves them in the original.
  StreamingBinOp copy = op;
  EXPECT_FALSE(copy.lhs_tail());
  EXPECT_EQ(len(op.lhs_tail()), 4);
}

TEST(ActivationTest, NamedKindsMatchTheirDefinitions) {
  // The 17 points are 0.5 apart, so they hit 0 and both HardSigmoid bends at -3 and 3 exactly.
  auto x = at::linspace(-4, 4, 17);
  using K = Activation::Kind;
  const std::pair<Activation, at::Tensor> cases[] = {
      {{K::Gelu, 0}, x * (1 + at::erf(x / std::sqrt(2.0))) / 2},
      {{K::Relu2, 0}, at::relu(x).square()},
      {{K::Relu6, 0}, at::clamp(x, 0, 6)},
      {{K::Silu, 0}, x * at::sigmoid(x)},
      {{K::HardSigmoid, 0}, at::clamp((x + 3) / 6, 0, 1)},
      {{K::Elu, 0.5}, at::where(x > 0, x, 0.5 * (at::exp(x) - 1))},
      {{K::LeakyRelu, 0.1}, at::where(x > 0, x, 0.1 * x)},
  };
  for (const auto& [act, want] : cases)
    EXPECT_TRUE(at::allclose(apply_activation(x, act), want, 1e-5, 1e-6));
  // SwiGlu halves the dimension: the first half goes through silu and scales the second, giving
  // silu(1) * 3 and silu(2) * 4.
  auto pair = at::tensor({1.0f, 2.0f, 3.0f, 4.0f});
  EXPECT_TRUE(at::allclose(apply_activation(pair, {K::SwiGlu, 0}),
                           at::silu(pair.narrow(0, 0, 2)) * pair.narrow(0, 2, 2)));
}

}  // namespace
}  // namespace zorvi
