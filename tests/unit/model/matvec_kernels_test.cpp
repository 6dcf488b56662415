#include "model/matvec_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/cpu_features.h"
#include "model/kernel_pool.h"
#include "model/testing/kernel_isas.h"

namespace zorvi {
namespace {

// The kernels run only where the CPU has them; elsewhere they decline and the callers take the
// library's kernels, which the layer tests cover. `rows` past kMaxLinearRows asks for the
// many-row products.
bool kernels_run_for(at::ScalarType dtype, int64_t rows = 1) {
  auto w = at::zeros({1, 1}, dtype);
  return kernels::small_batch_linear(at::zeros({rows, 1}, dtype), w, std::nullopt).has_value();
}

// Runs `body` under each kernel level this CPU has (the library's ops, then every form of the
// kernels up to the CPU's own), naming the level in failures.
template <typename Body>
void for_each_kernel_isa(const Body& body) {
  for (const auto isa : testing::kernel_isas_here()) {
    const kernels::KernelIsaCap cap(isa);
    SCOPED_TRACE(testing::kernel_isa_name(isa));
    body();
  }
}

// f32 reference of x · Wᵀ + b from the same (possibly rounded) values.
at::Tensor reference_linear(const at::Tensor& x, const at::Tensor& w,
                            const std::optional<at::Tensor>& b) {
  auto y = at::matmul(x.to(at::kDouble), w.to(at::kDouble).t());
  if (b) y = y + b->to(at::kDouble);
  return y;
}

struct LinearCase {
  std::vector<int64_t> x_shape;  // last entry is the input width
  int64_t out;
  bool bias;
};

TEST(MatvecKernelsTest, LinearMatchesReferenceOverTailsRowsAndBias) {
  // Widths off the 16/32/64-value blocks exercise the masked tails; 1 to 8 rows in any layout.
  const std::vector<LinearCase> cases = {
      {{1, 1, 1024}, 300, false}, {{1, 1, 1000}, 7, true}, {{1, 37}, 5, true},
      {{2, 1, 96}, 33, false},    {{3, 65}, 64, true},     {{2, 2, 1}, 3, false},
      {{4, 513}, 129, true},      {{5, 70}, 17, false},    {{2, 3, 130}, 40, true},
      {{7, 1, 33}, 9, true},      {{8, 1024}, 65, false},  {{2, 1, 27}, 5, true},
      {{6, 45}, 11, true},
  };
  for_each_kernel_isa([&] {
    for (auto dtype : {at::kFloat, at::kBFloat16}) {
      if (!kernels_run_for(dtype)) continue;
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c10::toString(dtype) << " x " << c.x_shape.back() << " -> " << c.out);
        const int64_t in = c.x_shape.back();
        auto x = at::randn(c.x_shape).to(dtype);
        auto w = at::randn({c.out, in}).to(dtype);
        std::optional<at::Tensor> b;
        if (c.bias) b = at::randn({c.out}).to(dtype);
        auto got = kernels::small_batch_linear(x, w, b);
        ASSERT_TRUE(got.has_value());
        auto want_shape = c.x_shape;
        want_shape.back() = c.out;
        EXPECT_EQ(got->sizes().vec(), want_shape);
        EXPECT_EQ(got->scalar_type(), dtype);
        // Only the final rounding to the output dtype may differ from an exact sum.
        const double tol = dtype == at::kFloat ? 1e-4 : 1e-2;
        const auto want = reference_linear(x, w, b);
        EXPECT_TRUE(at::allclose(got->to(at::kDouble), want, tol, tol * std::sqrt(double(in))))
            << (got->to(at::kDouble) - want).abs().max();
      }
    }
  });
}

// Whether the many-row kernels take `rows` rows of this dtype at the current kernel level: from
// AVX2 on every f32 row count and every bf16 one, but the AVX-512 pair dot products take bf16
// only up to 64 rows (past them the library's gemm is faster there).
bool many_rows_taken(at::ScalarType dtype, int64_t rows) {
  const auto isa = kernels::kernel_isa();
  if (dtype == at::kBFloat16 && isa >= kernels::KernelIsa::avx512_bf16) return rows <= 64;
  return isa >= kernels::KernelIsa::avx2;
}

struct ManyRowCase {
  std::vector<int64_t> x_shape;  // last entry is the input width
  int64_t out;
  bool bias;
  int addend;  // 0: none, 1: a residual, 2: a residual and a scale
};

// One many-row case at the current kernel level, declined where the level has no form for it.
// Else the product is within rounding of the double reference of the same (rounded) values: f32
// within 1e-4; bf16 inputs give exact products and f32 sums, each output rounded to bf16 once,
// so within half a bf16 unit (2^-8 relative) plus a little for f32 sums that cancel. The same
// bits at every thread count in `threads`, and with an addend exactly the separate ops on the
// product.
void expect_many_rows_match(at::ScalarType dtype, const ManyRowCase& c,
                            const std::vector<int>& threads = {zorvi::kernels::kernel_threads()}) {
  const int64_t in = c.x_shape.back();
  const auto x = at::randn(c.x_shape).to(dtype);
  const auto w = at::randn({c.out, in}).to(dtype);
  std::optional<at::Tensor> b;
  if (c.bias) b = at::randn({c.out}).to(dtype);
  auto want_shape = c.x_shape;
  want_shape.back() = c.out;
  kernels::ProductAddend addend{at::randn(want_shape).to(dtype), std::nullopt};
  if (c.addend == 2) addend.scale = at::rand({c.out}).to(dtype);
  const int before = zorvi::kernels::kernel_threads();
  std::vector<at::Tensor> products;
  for (const int count : threads) {
    zorvi::kernels::set_kernel_threads(count);
    auto got = kernels::small_batch_linear(x, w, b);
    auto added = kernels::small_batch_linear(x, w, b, &addend);
    zorvi::kernels::set_kernel_threads(before);
    if (!many_rows_taken(dtype, x.numel() / in)) {
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(added.has_value());
      return;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(added.has_value());
    if (!products.empty()) {
      EXPECT_TRUE(at::equal(*got, products.front())) << count << " threads";
    }
    products.push_back(*got);
    if (c.addend != 0) {
      const auto separate =
          addend.scale ? at::addcmul(addend.residual, *got, *addend.scale) : addend.residual + *got;
      EXPECT_TRUE(at::equal(*added, separate)) << (added->to(at::kDouble) - separate).abs().max();
    }
  }
  const auto& got = products.front();
  EXPECT_EQ(got.sizes().vec(), want_shape);
  EXPECT_EQ(got.scalar_type(), dtype);
  const auto want = reference_linear(x, w, b);
  const auto error = (got.to(at::kDouble) - want).abs();
  const auto allowed = dtype == at::kFloat
                           ? want.abs() * 1e-4 + 1e-4 * std::sqrt(double(in))
                           : want.abs() * std::ldexp(1.0, -8) + 1e-4 * std::sqrt(double(in));
  EXPECT_TRUE((error <= allowed).all().item<bool>()) << (error - allowed).max();
}

// A table of many-row cases under every kernel level this CPU has.
void expect_many_rows_match_at_every_level(at::ScalarType dtype,
                                           const std::vector<ManyRowCase>& cases,
                                           const std::vector<int>& threads = {
                                               zorvi::kernels::kernel_threads()}) {
  for (const auto level : testing::kernel_isas_here()) {
    kernels::KernelIsaCap cap(level);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << testing::kernel_isa_name(level) << " " << c10::toString(dtype) << " x "
                   << c.x_shape << " -> " << c.out << " bias " << c.bias << " addend " << c.addend);
      expect_many_rows_match(dtype, c, threads);
    }
  }
}

// Random shapes of 9 to 70 rows, some past 64 (where the bf16 forms part) and past 128; widths
// odd (off every block of k); outputs off the tiles' columns (4 to 6) and the stores' 8 and 16;
// with and without bias, residual and scale.
std::vector<ManyRowCase> random_many_row_cases(uint64_t seed, int count, int64_t max_in) {
  at::manual_seed(seed);
  std::vector<ManyRowCase> cases;
  for (int i = 0; i < count; ++i) {
    const auto rows = i % 4 == 3 ? 130 : at::randint(9, 71, {1}).item<int64_t>();
    const auto in = at::randint(1, max_in, {1}).item<int64_t>() | 1;
    const auto out = at::randint(1, 40, {1}).item<int64_t>() * 24 + 1 + i % 7;
    cases.push_back({{rows, in}, out, i % 2 == 0, i % 3});
  }
  return cases;
}

TEST(MatvecKernelsTest, ManyRowLinearMatchesReferenceOverTileEdgesAndDepthBlocks) {
  // Row counts off the 4-row tiles and past the 128-row blocks, outputs off the 6-column tiles,
  // widths off the 16-value loads and past the 1024-value pass (partial sums added over passes);
  // with AVX-512, 9 to 15 rows take the dot-product tiles, more the packed groups of 16; with
  // AVX2 all take the packed groups of 8 in tiles of 3 and passes of 256 values of k.
  const std::vector<ManyRowCase> cases = {
      {{9, 1024}, 4096, false, 0},     {{13, 100}, 7, true, 0},   {{2, 8, 1500}, 11, true, 0},
      {{11, 2500}, 20, true, 0},       {{15, 1030}, 9, false, 0}, {{64, 512}, 2048, false, 0},
      {{65, 2048}, 512, true, 0},      {{100, 17}, 1, false, 0},  {{2, 150, 64}, 30, true, 0},
      {{3, 5, 1, 3000}, 13, false, 0}, {{24, 257}, 5, true, 0},   {{49, 256}, 9, false, 0},
  };
  expect_many_rows_match_at_every_level(at::kFloat, cases);
}

// Many f32 rows are packed in groups (16 or 8) and summed against a few weight rows at a time,
// then written out 16 or 8 columns at a time: row counts off the groups and past their tiles,
// output counts off the tiles and stores, widths off the blocks and below them; at 1 and 3
// threads, so the chunks' edges fall elsewhere.
TEST(MatvecKernelsTest, ManyRowLinearMatchesReferenceOnRandomShapes) {
  std::vector<ManyRowCase> cases = {
      {{70, 3}, 7, true, 2},  {{65, 33}, 97, false, 1}, {{16, 16}, 16, true, 0},
      {{17, 1}, 1, false, 2}, {{9, 15}, 23, true, 1},   {{2, 35, 515}, 45, false, 0},
  };
  for (auto& c : random_many_row_cases(16, 12, 1200)) cases.push_back(c);
  expect_many_rows_match_at_every_level(at::kFloat, cases, {1, 3});
}

// bf16 rows past the few-row kernel: with the AVX-512 bf16 dot product up to 64 of them take its
// pair tiles and more go to the library; with AVX2 any number take the f32 tiles on widened
// values.
TEST(MatvecKernelsTest, ManyRowBf16LinearMatchesReferenceWithinOneRounding) {
  // Fixed cases: the few-row edge, 8- and 16-row groups and their tiles at and off their edges,
  // odd widths, widths past one pass, the AVX-512 row limit and past it; then random shapes.
  std::vector<ManyRowCase> cases = {
      {{9, 64}, 6, false, 0},    {{8, 2, 100}, 13, true, 1}, {{64, 2049}, 37, true, 2},
      {{17, 31}, 7, false, 0},   {{12, 4100}, 25, true, 0},  {{5, 3, 333}, 1, false, 1},
      {{48, 1}, 12, true, 2},    {{33, 1025}, 61, false, 0}, {{65, 64}, 6, false, 0},
      {{130, 257}, 33, true, 1},
  };
  for (auto& c : random_many_row_cases(29, 12, 1500)) cases.push_back(c);
  expect_many_rows_match_at_every_level(at::kBFloat16, cases, {1, 3});
}

// Each output row is summed by one thread, so the split over threads changes nothing.
TEST(MatvecKernelsTest, ThreadsGiveBitIdenticalResults) {
  const int before = zorvi::kernels::kernel_threads();
  // Both declined (a form the CPU lacks) or both equal.
  const auto same = [](const std::optional<at::Tensor>& a, const std::optional<at::Tensor>& b) {
    return a.has_value() == b.has_value() && (!a || at::equal(*a, *b));
  };
  for_each_kernel_isa([&] {
    for (auto dtype : {at::kFloat, at::kBFloat16}) {
      if (!kernels_run_for(dtype)) continue;
      // A few rows.
      auto x = at::randn({2, 1, 300}).to(dtype);
      auto w = at::randn({1000, 300}).to(dtype);
      // Many rows in tiles (two passes over the width in f32, one in bf16).
      auto many = at::randn({40, 1100}).to(dtype), wide = at::randn({500, 1100}).to(dtype);
      auto q = at::randn({1, 8, 3, 64}).to(dtype), k = at::randn({1, 8, 40, 64}).to(dtype);
      zorvi::kernels::set_kernel_threads(1);
      auto y1 = *kernels::small_batch_linear(x, w, std::nullopt);
      auto t1 = kernels::small_batch_linear(many, wide, std::nullopt);
      auto a1 = *kernels::few_query_attention(q, k, k, std::nullopt, 0.125);
      zorvi::kernels::set_kernel_threads(3);
      auto y3 = *kernels::small_batch_linear(x, w, std::nullopt);
      auto t3 = kernels::small_batch_linear(many, wide, std::nullopt);
      auto a3 = *kernels::few_query_attention(q, k, k, std::nullopt, 0.125);
      EXPECT_TRUE(at::equal(y1, y3));
      EXPECT_TRUE(same(t1, t3));
      EXPECT_TRUE(at::equal(a1, a3));
    }
  });
  zorvi::kernels::set_kernel_threads(before);
}

// A residual (and a layer scale) added as the outputs are stored gives exactly what the separate
// ops give on the product: in each path (one row, a few, the f32 dot-product tiles, the packed
// groups of 16 rows) and dtype.
TEST(MatvecKernelsTest, ProductAddedToAResidualEqualsTheSeparateOps) {
  struct Case {
    int64_t rows, in, out;
    bool bias, scale;
  };
  const std::vector<Case> cases = {
      {1, 70, 33, true, false},    {3, 129, 17, false, true}, {12, 1030, 13, true, true},
      {40, 300, 97, false, false}, {64, 65, 50, true, true},  {70, 31, 7, true, false},
  };
  at::manual_seed(7);
  for_each_kernel_isa([&] {
    for (auto dtype : {at::kFloat, at::kBFloat16}) {
      if (!kernels_run_for(dtype)) continue;
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c10::toString(dtype) << " " << c.rows << " rows "
                                          << c.in << " -> " << c.out << " scale " << c.scale);
        const auto x = at::randn({c.rows, 1, c.in}).to(dtype);
        const auto w = at::randn({c.out, c.in}).to(dtype);
        std::optional<at::Tensor> b;
        if (c.bias) b = at::randn({c.out}).to(dtype);
        kernels::ProductAddend addend{at::randn({c.rows, 1, c.out}).to(dtype), std::nullopt};
        if (c.scale) addend.scale = at::rand({c.out}).to(dtype);
        const auto plain = kernels::small_batch_linear(x, w, b);
        const auto added = kernels::small_batch_linear(x, w, b, &addend);
        if (!plain) {
          EXPECT_FALSE(added.has_value());  // bf16 past the packed rows: the library's
          continue;
        }
        ASSERT_TRUE(added.has_value());
        const auto want = addend.scale ? at::addcmul(addend.residual, *plain, *addend.scale)
                                       : addend.residual + *plain;
        EXPECT_TRUE(at::equal(*added, want)) << (added->to(at::kDouble) - want).abs().max();
      }
    }
  });
}

TEST(MatvecKernelsTest, LinearDeclinesWhatItDoesNotCover) {
  for_each_kernel_isa([] {
    if (!kernels_run_for(at::kFloat)) return;
    auto w = at::randn({8, 16});
    EXPECT_FALSE(kernels::small_batch_linear(at::randn({1, 15}), w, std::nullopt));  // width
    EXPECT_FALSE(kernels::small_batch_linear(at::randn({1, 16}), at::randn({16, 8}).t(),
                                             std::nullopt));  // transposed weight view
    EXPECT_FALSE(
        kernels::small_batch_linear(at::randn({1, 16}).to(at::kDouble), w.to(at::kDouble), {}));
    EXPECT_FALSE(kernels::small_batch_linear(at::randn({1, 16}), w, at::randn({7})));  // bias
    EXPECT_FALSE(kernels::small_batch_linear(at::randn({1, 16}).to(at::kBFloat16), w, {}));
    // A residual of another shape or dtype, a scale of another width.
    const kernels::ProductAddend wide{at::randn({1, 9}), std::nullopt};
    const kernels::ProductAddend doubled{at::randn({1, 8}).to(at::kDouble), std::nullopt};
    const kernels::ProductAddend scaled{at::randn({1, 8}), at::randn({9})};
    for (const auto* addend : {&wide, &doubled, &scaled})
      EXPECT_FALSE(kernels::small_batch_linear(at::randn({1, 16}), w, std::nullopt, addend));
  });
}

// Below AVX2 nothing runs, whatever the dtype and shape: the callers take the library's ops.
TEST(MatvecKernelsTest, KernelsDeclineWithoutAvx2) {
  const kernels::KernelIsaCap cap(kernels::KernelIsa::baseline);
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    SCOPED_TRACE(c10::toString(dtype));
    const auto w = at::randn({8, 16}).to(dtype), q = at::randn({1, 2, 1, 16}).to(dtype);
    for (const int64_t rows : {1, 8, 9, 64})
      EXPECT_FALSE(kernels::small_batch_linear(at::randn({rows, 16}).to(dtype), w, std::nullopt));
    EXPECT_FALSE(kernels::few_query_attention(q, q, q, std::nullopt, 1.0));
  }
}

at::Tensor reference_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                               double scale, const std::optional<at::Tensor>& mask = {}) {
  auto s = at::matmul(q.to(at::kDouble), k.to(at::kDouble).transpose(-2, -1)) * scale;
  if (mask) s = s + mask->to(at::kDouble);
  return at::matmul(at::softmax(s, -1), v.to(at::kDouble));
}

TEST(MatvecKernelsTest, FewQueryAttentionMatchesReferenceOnRingViewsAndMasks) {
  struct Case {
    int64_t batch, heads, queries, keys, capacity, d;
    int mask;  // 0: none, 1: one per slot, 2: one for all slots, 3: one per slot expanded over
               // the heads without a copy, as the streaming transformer hands it over
  };
  // A ring still filling (a prefix view of its storage), a full one, head widths off the blocks,
  // several queries, masks per slot or shared, as the batched rings and chunks use them.
  const std::vector<Case> cases = {
      {1, 16, 1, 750, 750, 64, 0}, {1, 4, 1, 5, 8, 64, 0},   {2, 3, 1, 9, 12, 48, 0},
      {1, 2, 1, 1, 4, 20, 0},      {2, 2, 1, 33, 33, 96, 0}, {3, 8, 2, 250, 250, 64, 1},
      {4, 2, 1, 17, 40, 64, 1},    {2, 3, 5, 9, 16, 32, 2},  {1, 2, 8, 12, 12, 64, 1},
      {1, 8, 2, 250, 250, 64, 3},  {3, 4, 2, 20, 24, 32, 3}, {2, 2, 3, 7, 9, 13, 1},
      {1, 3, 7, 70, 80, 130, 3},
  };
  for_each_kernel_isa([&] {
    for (auto dtype : {at::kFloat, at::kBFloat16}) {
      if (!kernels_run_for(dtype)) continue;
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c10::toString(dtype) << " queries " << c.queries
                                          << " keys " << c.keys << " mask " << c.mask);
        auto q = at::randn({c.batch, c.heads, c.queries, c.d}).to(dtype);
        auto ring_k = at::randn({c.batch, c.heads, c.capacity, c.d}).to(dtype);
        auto ring_v = at::randn({c.batch, c.heads, c.capacity, c.d}).to(dtype);
        auto k = ring_k.narrow(2, 0, c.keys), v = ring_v.narrow(2, 0, c.keys);
        std::optional<at::Tensor> mask;
        if (c.mask != 0) {
          // Entries hidden at random (never a whole row), a prefix view of a ring-wide mask.
          const int64_t slots = c.mask == 2 ? 1 : c.batch;
          auto hidden = at::rand({slots, 1, c.queries, c.capacity}) < 0.3;
          hidden.select(3, 0).fill_(false);
          auto full = at::zeros({slots, 1, c.queries, c.capacity})
                          .masked_fill(hidden, -std::numeric_limits<float>::infinity());
          mask = full.to(dtype).narrow(3, 0, c.keys);
          if (c.mask == 3) mask = mask->expand({slots, c.heads, c.queries, c.keys});
        }
        const double scale = 1.0 / std::sqrt(static_cast<double>(c.d));
        auto got = kernels::few_query_attention(q, k, v, mask, scale);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->sizes().vec(), q.sizes().vec());
        EXPECT_EQ(got->scalar_type(), dtype);
        const double tol = dtype == at::kFloat ? 1e-5 : 1e-2;
        const auto want = reference_attention(q, k, v, scale, mask);
        EXPECT_TRUE(at::allclose(got->to(at::kDouble), want, tol, tol))
            << (got->to(at::kDouble) - want).abs().max();
      }
    }
  });
}

// A query whose every key is hidden gets NaN, as from the library's softmax, and only that one.
TEST(MatvecKernelsTest, FewQueryAttentionGivesNanForAFullyMaskedQueryOnly) {
  for_each_kernel_isa([] {
    for (auto dtype : {at::kFloat, at::kBFloat16}) {
      if (!kernels_run_for(dtype)) continue;
      SCOPED_TRACE(c10::toString(dtype));
      // 11 keys: a whole vector and a part of one in the 8-lane form's softmax.
      auto q = at::randn({2, 2, 1, 16}).to(dtype), k = at::randn({2, 2, 11, 16}).to(dtype);
      auto mask = at::zeros({2, 1, 1, 11});
      mask[1].fill_(-std::numeric_limits<float>::infinity());
      auto got = *kernels::few_query_attention(q, k, k, mask.to(dtype), 0.25);
      EXPECT_TRUE(at::isfinite(got[0]).all().item<bool>());
      EXPECT_TRUE(at::isnan(got[1]).all().item<bool>());
    }
  });
}

// One query per head read in place from a packed projection, as a step without rotation hands it
// over: a view the library calls contiguous whatever its stride over the queries.
TEST(MatvecKernelsTest, FewQueryAttentionTakesOneQueryFromAPackedProjection) {
  for_each_kernel_isa([] {
    for (auto dtype : {at::kFloat, at::kBFloat16}) {
      if (!kernels_run_for(dtype)) continue;
      const auto packed = at::randn({1, 1, 3, 8, 64}).to(dtype);  // (b, t, q/k/v, heads, d)
      const auto q = packed.select(2, 0).transpose(1, 2);
      ASSERT_TRUE(q.is_contiguous());
      ASSERT_NE(q.stride(2), 64);
      auto k = at::randn({1, 8, 5, 64}).to(dtype), v = at::randn({1, 8, 5, 64}).to(dtype);
      auto got = kernels::few_query_attention(q, k, v, std::nullopt, 0.125);
      ASSERT_TRUE(got.has_value());
      const double tol = dtype == at::kFloat ? 1e-5 : 1e-2;
      EXPECT_TRUE(
          at::allclose(got->to(at::kDouble), reference_attention(q, k, v, 0.125), tol, tol));
    }
    // Several queries still need their rows one after the other.
    const auto packed = at::randn({1, 2, 3, 8, 64});
    auto k = at::randn({1, 8, 5, 64});
    EXPECT_FALSE(kernels::few_query_attention(packed.select(2, 0).transpose(1, 2), k, k,
                                              std::nullopt, 0.125));
  });
}

TEST(MatvecKernelsTest, FewQueryAttentionDeclinesOtherShapes) {
  for_each_kernel_isa([] {
    if (!kernels_run_for(at::kFloat)) return;
    auto k = at::randn({1, 2, 6, 8});
    const auto none = std::nullopt;
    auto many = at::randn({1, 2, kernels::kMaxLinearRows + 1, 8});
    EXPECT_FALSE(kernels::few_query_attention(many, k, k, none, 1.0));  // too many queries
    auto strided = at::randn({1, 2, 8, 6}).transpose(2, 3);  // keys not in contiguous rows
    EXPECT_FALSE(
        kernels::few_query_attention(at::randn({1, 2, 1, 8}), strided, strided, none, 1.0));
    EXPECT_FALSE(kernels::few_query_attention(at::randn({1, 3, 1, 8}), k, k, none, 1.0));  // heads
    auto q = at::randn({1, 2, 2, 8});
    EXPECT_FALSE(kernels::few_query_attention(q, k, k, at::zeros({1, 2, 2, 6}), 1.0));  // per head
    EXPECT_FALSE(kernels::few_query_attention(q, k, k, at::zeros({2, 2}), 1.0));        // 2-d mask
    EXPECT_FALSE(kernels::few_query_attention(q, k, k, at::zeros({1, 1, 6, 2}).transpose(2, 3),
                                              1.0));  // mask rows not contiguous
  });
}

}  // namespace
}  // namespace zorvi
