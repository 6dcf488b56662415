#include "model/ring_kv_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/error.h"
#include "model/cpu_features.h"
#include "model/rotary.h"

namespace zorvi {
namespace {

// Keys whose single value is their stream position, so a returned window reads as positions.
at::Tensor chunk(uint64_t start, int64_t t) {
  return at::arange(static_cast<int64_t>(start), static_cast<int64_t>(start) + t, at::kFloat)
      .view({1, 1, t, 1});
}

std::vector<uint64_t> as_positions(const at::Tensor& keys) {
  std::vector<uint64_t> out;
  auto flat = keys.reshape({-1});
  for (int64_t i = 0; i < flat.numel(); ++i)
    out.push_back(static_cast<uint64_t>(flat[i].item<float>()));
  return out;
}

TEST(RingKvCacheTest, WindowGrowsToCapacityThenWraps) {
  RingKvCache cache(4);
  for (uint64_t p = 0; p < 4; ++p) cache.append(chunk(p, 1), chunk(p, 1));
  EXPECT_EQ(as_positions(cache.append(chunk(4, 1), chunk(4, 1)).first),
            (std::vector<uint64_t>{4, 1, 2, 3}));
  EXPECT_EQ(cache.current(), 5u);
  // A chunk at least as long as the capacity attends to itself; the ring keeps its tail.
  auto [k, v] = cache.append(chunk(5, 6), chunk(5, 6));
  EXPECT_EQ(as_positions(k), (std::vector<uint64_t>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(as_positions(cache.append(chunk(11, 1), chunk(11, 1)).first),
            (std::vector<uint64_t>{11, 8, 9, 10}));
  cache.reset();
  EXPECT_EQ(cache.current(), 0u);
  EXPECT_EQ(as_positions(cache.append(chunk(0, 2), chunk(0, 2)).first),
            (std::vector<uint64_t>{0, 1}));
}

// The brute-force model: the ring holds the last `capacity` positions, each at a slot; what
// `append` returns, read as positions, is what `positions(t)` announced before the append.
TEST(RingKvCacheTest, PositionsAgreeWithAppendOverRandomSequences) {
  std::mt19937 rng(5);
  for (int64_t capacity : {1, 3, 5}) {
    RingKvCache cache(capacity);
    uint64_t pos = 0;
    for (int step = 0; step < 200; ++step) {
      if (rng() % 17 == 0) {
        cache.reset();
        pos = 0;
        continue;
      }
      const int64_t t = 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(capacity + 2));
      const auto expected = cache.positions(t);
      auto [k, v] = cache.append(chunk(pos, t), chunk(pos, t) * 2);
      ASSERT_EQ(as_positions(k), expected) << "capacity " << capacity << " step " << step;
      ASSERT_TRUE(at::equal(v, k * 2));
      pos += static_cast<uint64_t>(t);
      ASSERT_EQ(cache.current(), pos);
      // Every announced position lies in the window the chunk may see.
      for (auto p : expected)
        ASSERT_TRUE(p < pos && p + static_cast<uint64_t>(std::max(capacity, t)) >= pos);
    }
  }
}

TEST(RingKvCacheTest, CopyIsEmptyShareFromShares) {
  RingKvCache cache(3);
  cache.append(chunk(0, 2), chunk(0, 2));
  RingKvCache copy = cache;
  EXPECT_EQ(copy.current(), 0u);
  RingKvCache shared(3);
  shared.share_from(cache);
  EXPECT_EQ(shared.current(), 2u);
  EXPECT_EQ(as_positions(shared.append(chunk(2, 1), chunk(2, 1)).first),
            (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_THROW(shared.append(at::zeros({2, 1, 1, 1}), at::zeros({2, 1, 1, 1})), Error);
}

// Keys and values as the attention hands them over (heads of a packed projection, read in
// place), over batches, heads and chunks that wrap the ring: the window is the history's last
// entries in slot order, whatever the dtype or layout.
TEST(RingKvCacheTest, WindowHoldsTheLastEntriesOfEveryHeadAndLayout) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(3);
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    for (bool packed : {false, true}) {
      RingKvCache cache(4);
      std::vector<at::Tensor> history;  // one (2, 3, 1, 5) key per step
      for (int64_t t : {1, 3, 2, 1, 4, 1, 6, 2}) {
        const auto fresh = at::randn({2, t, 2, 3, 5}, gen).to(dtype);
        const auto k = packed ? fresh.select(2, 0).transpose(1, 2)
                              : fresh.select(2, 0).transpose(1, 2).contiguous();
        const auto v = fresh.select(2, 1).transpose(1, 2);
        const auto positions = cache.positions(t);
        auto [keys, values] = cache.append(k, v);
        for (int64_t j = 0; j < t; ++j) history.push_back(at::cat({k, v}, 3).narrow(2, j, 1));
        std::vector<at::Tensor> want;
        for (auto p : positions) want.push_back(history[p]);
        ASSERT_TRUE(at::equal(at::cat({keys, values}, 3), at::cat(want, 2)))
            << "dtype " << dtype << " packed " << packed << " t " << t;
      }
    }
  }
}

TEST(RotaryTest, RotatesInterleavedPairs) {
  RotaryEmbedding rope(4, 10000, at::kCPU);
  EXPECT_FLOAT_EQ(rope.inv_freq()[0][0].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(rope.inv_freq()[0][1].item<float>(), 1.0f / std::pow(10000.0f, 0.5f));
  auto x = at::zeros({1, 1, 2, 4});
  x.select(2, 0).select(-1, 0).fill_(1);
  x.select(2, 1).select(-1, 0).fill_(1);
  auto tables = rope.tables(at::tensor({int64_t{0}, int64_t{3}}));
  auto y = tables.apply(x);
  EXPECT_TRUE(at::equal(y[0][0][0], x[0][0][0]));  // position 0 leaves vectors alone
  EXPECT_TRUE(at::allclose(y[0][0][1], at::tensor({std::cos(3.0f), std::sin(3.0f), 0.0f, 0.0f})));
  // Batched tables: one row of positions per slot.
  auto per_slot = rope.tables(at::tensor({int64_t{3}, int64_t{0}}).view({2, 1}));
  auto z = per_slot.apply(at::cat({x.narrow(2, 0, 1), x.narrow(2, 0, 1)}, 0).contiguous());
  EXPECT_TRUE(at::allclose(z[0][0][0], y[0][0][1]));
  EXPECT_TRUE(at::equal(z[1][0][0], x[0][0][0]));
  EXPECT_EQ(x.to(at::kBFloat16).scalar_type(), tables.apply(x.to(at::kBFloat16)).scalar_type());
}

// The rotation runs as one loop on the CPU; it gives the rotation written as tensor ops, for
// shared and per-slot tables, in f32 and in bf16 (rotated in f32, rounded once).
TEST(RotaryTest, LoopEqualsTheTensorForm) {
  RotaryEmbedding rope(8, 10000, at::kCPU);
  auto gen = at::make_generator<at::CPUGeneratorImpl>(11);
  const auto x = at::randn({3, 2, 5, 8}, gen);
  const auto shared = rope.tables(at::arange(7, 12));
  const auto per_slot = rope.tables(at::arange(15).view({3, 5}) * 13);
  for (const RotaryTables* tables : {&shared, &per_slot}) {
    const int64_t slots = tables->cos.dim() == 3 ? 3 : 1;
    const auto c = tables->cos.view({slots, 1, 5, 4}), s = tables->sin.view({slots, 1, 5, 4});
    const auto pairs = x.view({3, 2, 5, 4, 2});
    const auto x0 = pairs.select(-1, 0), x1 = pairs.select(-1, 1);
    const auto want = at::stack({x0 * c - x1 * s, x0 * s + x1 * c}, -1).view({3, 2, 5, 8});
    EXPECT_TRUE(at::allclose(tables->apply(x), want, 1e-6, 1e-6));
    EXPECT_TRUE(at::allclose(tables->apply(x.to(at::kBFloat16)).to(at::kFloat), want, 2e-2, 2e-2));
    // bf16 rotates in f32 and rounds once: within one bf16 step of the f32 form on its values.
    const auto xb = x.to(at::kBFloat16);
    const auto pb = xb.to(at::kFloat).view({3, 2, 5, 4, 2});
    const auto b0 = pb.select(-1, 0), b1 = pb.select(-1, 1);
    const auto want_b = at::stack({b0 * c - b1 * s, b0 * s + b1 * c}, -1).view({3, 2, 5, 8});
    const auto got_b = tables->apply(xb);
    EXPECT_EQ(got_b.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(at::allclose(got_b.to(at::kFloat), want_b.to(at::kBFloat16).to(at::kFloat),
                             1.0 / 128, 1e-6));
  }
  EXPECT_THROW(per_slot.apply(x.narrow(0, 0, 2).contiguous()), Error);
  // A head of a packed projection, read in place.
  const auto packed = at::randn({3, 5, 3, 2, 8}, gen);
  const auto view = packed.select(2, 1).transpose(1, 2);
  ASSERT_FALSE(view.is_contiguous());
  EXPECT_TRUE(at::equal(shared.apply(view), shared.apply(view.contiguous())));
  EXPECT_TRUE(at::equal(per_slot.apply(view), per_slot.apply(view.contiguous())));
  const auto view_b = packed.to(at::kBFloat16).select(2, 1).transpose(1, 2);
  EXPECT_TRUE(at::equal(shared.apply(view_b), shared.apply(view_b.contiguous())));
}

// The 8-lane form gives the plain loop's bits: head widths of 1 to 9 pairs (below, at and off
// its 4 pairs a vector), f32 and bf16, values from tiny to large, NaN and infinity.
TEST(RotaryTest, EightLaneFormGivesThePlainLoopsBits) {
  if (!kernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 here";
  auto gen = at::make_generator<at::CPUGeneratorImpl>(3);
  for (int64_t d : {2, 6, 8, 10, 16, 18, 64}) {
    const RotaryEmbedding rope(d, 10000, at::kCPU);
    const auto tables = rope.tables(at::arange(100, 104) * 37);
    auto x = at::randn({2, 3, 4, d}, gen) * at::logspace(-6, 6, 3).view({1, 3, 1, 1});
    x[1][2][3][0] = NAN;
    x[1][2][2][d - 1] = INFINITY;
    for (auto dtype : {at::kFloat, at::kBFloat16}) {
      SCOPED_TRACE(::testing::Message() << c10::toString(dtype) << " head width " << d);
      const auto xt = x.to(dtype);
      const auto lanes = tables.apply(xt);
      at::Tensor plain;
      {
        const kernels::KernelIsaCap cap(kernels::KernelIsa::baseline);
        plain = tables.apply(xt);
      }
      const auto bits = dtype == at::kFloat ? at::kInt : at::kShort;
      EXPECT_TRUE(at::equal(lanes.view(bits), plain.view(bits)));
    }
  }
}

TEST(RotaryTest, BadShapesAreRefused) {
  RotaryEmbedding rope(4, 10000, at::kCPU);
  try {
    rope.tables(at::zeros({1, 1, 1}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Invalid shape for rotary embedding ", 0), 0u);
  }
  RotaryEmbedding odd(5, 10000, at::kCPU);
  EXPECT_EQ(odd.inv_freq().size(1), 3);
  EXPECT_THROW(odd.tables(at::tensor({int64_t{0}})).apply(at::zeros({1, 1, 1, 5})), Error);
}

}  // namespace
}  // namespace zorvi
