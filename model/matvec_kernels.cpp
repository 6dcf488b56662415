#include "model/matvec_kernels.h"

#include "model/cpu_features.h"
#include "model/kernel_tables.h"
#include "model/many_row_linear.h"
#include "model/parallel_chunks.h"
#include "model/vector_math.h"

#include <c10/util/BFloat16.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvi::kernels {

#ifdef ZORVI_X86_KERNELS
namespace {

using bf16 = c10::BFloat16;

// Whether the kernels here cover this dtype on this CPU: every product and the attention have an
// AVX2 form for both dtypes.
bool supported(at::ScalarType dtype) {
  return (dtype == at::kFloat || dtype == at::kBFloat16) && cpu_has_avx2();
}

// Whether the 16-lane forms run for this dtype (f32 on AVX-512, bf16 on its dot product); else
// the 8-lane AVX2 ones (the many-row products' in many_row_linear_avx2.cpp).
bool wide_forms(at::ScalarType dtype) {
  return dtype == at::kFloat ? cpu_has_avx512() : cpu_has_bf16_dot();
}

// Each task of a split product streams at least this much weight.
constexpr int64_t kGrainBytes = kMaxChunkBytes;

// Sum of the 16 lanes by in-register swaps. The masked forms with every lane set keep g++ 12
// from warning about the undefined register its unmasked forms (and _mm512_reduce_add_ps) use.
ZORVI_AVX512 inline float lane_sum(__m512 v) {
  constexpr __mmask16 all = 0xFFFF;
  v = _mm512_add_ps(v, _mm512_mask_shuffle_f32x4(v, all, v, v, 0x4E));
  v = _mm512_add_ps(v, _mm512_mask_shuffle_f32x4(v, all, v, v, 0xB1));
  v = _mm512_add_ps(v, _mm512_mask_permute_ps(v, all, v, 0x4E));
  v = _mm512_add_ps(v, _mm512_mask_permute_ps(v, all, v, 0xB1));
  return _mm512_cvtss_f32(v);
}

// bf16 is the upper half of an f32: 32 values loaded at once split into the even ones (shifted
// up) and the odd ones (masked), both exact.
ZORVI_AVX512 inline __m512 even_values(__m512i raw) {
  return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xFFFF, raw, 16));
}
ZORVI_AVX512 inline __m512 odd_values(__m512i raw) {
  return _mm512_castsi512_ps(
      _mm512_and_si512(raw, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
}

// out[r] = Σ_j w[j] · x[r·k + j] for one weight row of k values and R input rows. Rows are read
// one after the other: interleaving several weight rows defeats the hardware prefetcher here
// (bf16 fell from ~20 to ~8 GB/s on one thread). Two accumulators per input row hide the fma
// latency.
template <int R>
ZORVI_AVX512 void dot_row(const float* w, int64_t k, const float* x, float* out) {
  __m512 a[R], b[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) a[r] = b[r] = _mm512_setzero_ps();
  int64_t j = 0;
  for (; j + 32 <= k; j += 32) {
    const __m512 w0 = _mm512_loadu_ps(w + j), w1 = _mm512_loadu_ps(w + j + 16);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      a[r] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + r * k + j), a[r]);
      b[r] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + r * k + j + 16), b[r]);
    }
  }
  for (; j < k; j += 16) {
    const __mmask16 m = lanes16(k - j);
    const __m512 w0 = _mm512_maskz_loadu_ps(m, w + j);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      a[r] = _mm512_fmadd_ps(w0, _mm512_maskz_loadu_ps(m, x + r * k + j), a[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) out[r] = lane_sum(_mm512_add_ps(a[r], b[r]));
}

// The same for bf16 with the CPU's pair dot product, 32 values per instruction. Products of two
// bf16 values are exact in f32 and the sums round to nearest, as f32 fmas would.
template <int R>
ZORVI_AVX512_BF16 void dot_row(const bf16* w, int64_t k, const bf16* x, float* out) {
  __m512 a[R], b[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) a[r] = b[r] = _mm512_setzero_ps();
  int64_t j = 0;
  for (; j + 64 <= k; j += 64) {
    const auto w0 = (__m512bh)_mm512_loadu_si512(w + j);
    const auto w1 = (__m512bh)_mm512_loadu_si512(w + j + 32);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      a[r] = _mm512_dpbf16_ps(a[r], w0, (__m512bh)_mm512_loadu_si512(x + r * k + j));
      b[r] = _mm512_dpbf16_ps(b[r], w1, (__m512bh)_mm512_loadu_si512(x + r * k + j + 32));
    }
  }
  for (; j < k; j += 32) {
    const __mmask32 m = lanes32(k - j);
    const auto w0 = (__m512bh)_mm512_maskz_loadu_epi16(m, w + j);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      a[r] = _mm512_dpbf16_ps(a[r], w0, (__m512bh)_mm512_maskz_loadu_epi16(m, x + r * k + j));
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) out[r] = lane_sum(_mm512_add_ps(a[r], b[r]));
}

// The AVX2 forms: 8 f32 lanes and fma. AVX2 has no bf16 dot product, so bf16 weights are widened
// to f32 (exact) as they are loaded and the products and sums are f32 fmas: bf16 products are
// exact in f32, so only the order of the f32 sums differs from the pair dot product's. The
// input rows are widened once beforehand (they are small beside the weight), which leaves one
// widening per weight vector for all the rows.

// Weight vectors per input row and step of dot_row8: enough independent sums to hide the fma
// latency (R·U of them), within the 16 registers with the U weight vectors.
template <int R>
constexpr int kDotUnroll8 = R == 1   ? 4
                            : R <= 6 ? 2
                                     : 1;

// out[r] = Σ_j w[j] · x[r·k + j] for one weight row of k values (f32 or bf16) and R f32 input
// rows, the weight row read once, in order, as dot_row reads it.
template <int R, typename T>
ZORVI_AVX2 void dot_row8(const T* w, int64_t k, const float* x, float* out) {
  constexpr int U = kDotUnroll8<R>;
  __m256 acc[R][U];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) acc[r][u] = _mm256_setzero_ps();
  int64_t j = 0;
  for (; j + 8 * U <= k; j += 8 * U) {
    __m256 wv[U];
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) wv[u] = load8(w + j + 8 * u);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int u = 0; u < U; ++u)
        acc[r][u] = _mm256_fmadd_ps(wv[u], _mm256_loadu_ps(x + r * k + j + 8 * u), acc[r][u]);
  }
  for (; j + 8 <= k; j += 8) {
    const __m256 wv = load8(w + j);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      acc[r][0] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + r * k + j), acc[r][0]);
  }
  if (j < k) {
    const __m256i m = lanes8(k - j);
    const __m256 wv = load_first8(w + j, k - j);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      acc[r][0] = _mm256_fmadd_ps(wv, _mm256_maskload_ps(x + r * k + j, m), acc[r][0]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int u = 1; u < U; ++u) acc[r][0] = _mm256_add_ps(acc[r][0], acc[r][u]);
    out[r] = lane_sum8(acc[r][0]);
  }
}

// x as f32: itself, or its n bf16 values widened into `buffer`.
const float* as_f32(const float* x, int64_t, std::vector<float>&) {
  return x;
}
// Only the AVX2 forms take f32 inputs for bf16 weights, so this runs where AVX2 does.
ZORVI_AVX2 const float* as_f32(const bf16* x, int64_t n, std::vector<float>& buffer) {
  if (buffer.size() < static_cast<size_t>(n)) buffer.resize(static_cast<size_t>(n));
  float* out = buffer.data();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i,
                     widen_bf16x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))));
  for (; i < n; ++i) out[i] = static_cast<float>(x[i]);
  return out;
}

// Rows [n0, n1) of y (R rows of n) for weight w (n, k). The 16-lane form takes x as it is, the
// 8-lane one as f32.
template <bool Wide, typename T, int R>
void linear_rows(const T* w, const T* bias, const std::conditional_t<Wide, T, float>* x, T* y,
                 int64_t n, int64_t k, int64_t n0, int64_t n1, const OutputAddend<T>& addend) {
  float out[R];
  for (int64_t i = n0; i < n1; ++i) {
    if constexpr (Wide)
      dot_row<R>(w + i * k, k, x, out);
    else
      dot_row8<R>(w + i * k, k, x, out);
    const float b = bias ? static_cast<float>(bias[i]) : 0.0f;
    for (int r = 0; r < R; ++r) y[r * n + i] = addend.finish(out[r] + b, r * n + i, i);
  }
}

// linear_rows for 1 to kMaxLinearRows input rows, indexed by the count less one.
template <bool Wide, typename T, std::size_t... Less1>
constexpr auto row_kernels(std::index_sequence<Less1...>) {
  return std::array{&linear_rows<Wide, T, static_cast<int>(Less1) + 1>...};
}
template <bool Wide, typename T>
constexpr auto kRowKernels = row_kernels<Wide, T>(std::make_index_sequence<kMaxLinearRows>());

template <typename T>
void linear(const T* x, const T* w, const T* bias, T* y, int64_t rows, int64_t n, int64_t k,
            const OutputAddend<T>& addend) {
  const ChunkSizes grain = streaming_chunks(n, k * static_cast<int64_t>(sizeof(T)));
  if (wide_forms(c10::CppTypeToScalarType<T>::value)) {
    const auto run_rows = [&](int64_t a, int64_t b) {
      kRowKernels<true, T>[rows - 1](w, bias, x, y, n, k, a, b, addend);
    };
    parallel_chunks(n, grain, run_rows);
    return;
  }
  // Widened here, on the calling thread, for all the threads.
  thread_local std::vector<float> widened;
  const float* xf = as_f32(x, rows * k, widened);
  const auto run_rows = [&](int64_t a, int64_t b) {
    kRowKernels<false, T>[rows - 1](w, bias, xf, y, n, k, a, b, addend);
  };
  parallel_chunks(n, grain, run_rows);
}

// One 16-value step of linear_tile. The input rows' vectors stay in registers while the weight
// rows are loaded one at a time: with every weight vector held instead, one accumulator no
// longer fit in the 32 registers and went to the stack on every step.
template <int MR, int NR>
ZORVI_AVX512 inline __attribute__((always_inline)) void tile_pass(const float* x, const float* w,
                                                                  int64_t k, __mmask16 m,
                                                                  __m512 (&acc)[MR][NR]) {
  __m512 xv[MR];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) xv[i] = _mm512_maskz_loadu_ps(m, x + i * k);
#pragma GCC unroll 8
  for (int j = 0; j < NR; ++j) {
    const __m512 wv = _mm512_maskz_loadu_ps(m, w + j * k);
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) acc[i][j] = _mm512_fmadd_ps(xv[i], wv, acc[i][j]);
  }
}

// The many-row f32 product as register tiles: MR input rows against NR weight rows, one
// accumulator per pair, so each 16-value load of either feeds several fmas (4 x 6: 10 loads for
// 24 fmas, 29 of the 32 registers with the input vectors and a weight vector). Sums over a block
// of `kb` values go to y[i·ldy + j], added to what is there unless `first`.
template <int MR, int NR>
ZORVI_AVX512 void linear_tile(const float* x, const float* w, int64_t k, int64_t kb, float* y,
                              int64_t ldy, bool first) {
  __m512 acc[MR][NR];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_setzero_ps();
  const int64_t whole = kb / 16 * 16;
  for (int64_t p = 0; p < whole; p += 16) tile_pass<MR, NR>(x + p, w + p, k, 0xFFFF, acc);
  if (whole < kb) tile_pass<MR, NR>(x + whole, w + whole, k, lanes16(kb - whole), acc);
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) {
      const float sum = lane_sum(acc[i][j]);
      y[i * ldy + j] = first ? sum : y[i * ldy + j] + sum;
    }
}

constexpr int kTileRows = 4, kTileCols = 6;
// Values of k summed per pass: a tile's rows of x and w (40 KB) stay in the 48 KB L1, and the
// weight rows are reused from it for every tile of input rows.
constexpr int64_t kTileDepth = 1024;
// Input rows per pass over a thread's weights: their block of x (512 KB) stays in the 1 MB L2.
constexpr int64_t kTileBlockRows = 128;

using TileKernel = void (*)(const float*, const float*, int64_t, int64_t, float*, int64_t, bool);

// linear_tile for every edge size, indexed [rows - 1][cols - 1].
constexpr auto kTileKernels =
    edge_table<kTileRows, kTileCols>([](auto rows, auto cols) -> TileKernel {
      return &linear_tile<decltype(rows)::value, decltype(cols)::value>;
    });

// y (rows, n) = x (rows, k) · Wᵀ + bias, f32, any row count. Threads take disjoint chunks of
// weight rows as they come free, so each weight value is read from memory once and each output
// by one thread (measured against an even split, batch-64 speech-to-text step: 3 to 7% faster at
// 4 to 12 threads).
void tiled_linear(const float* x, const float* w, const float* bias, float* y, int64_t rows,
                  int64_t n, int64_t k, const OutputAddend<float>& addend) {
  if (many_row_linear_fits(rows)) {
    many_row_linear(x, w, bias, y, rows, n, k, addend);
    return;
  }
  const int64_t col_tiles = (n + kTileCols - 1) / kTileCols;
  const int64_t tile_bytes = kTileCols * k * static_cast<int64_t>(sizeof(float));
  const int64_t grain = std::max<int64_t>(1, kGrainBytes / tile_bytes);
  // Weight rows [6a, 6b) against every input row.
  auto run_tiles = [&](int64_t a, int64_t b) {
    for (int64_t r0 = 0; r0 < rows; r0 += kTileBlockRows) {
      const int64_t r1 = std::min(rows, r0 + kTileBlockRows);
      for (int64_t k0 = 0; k0 < k; k0 += kTileDepth) {
        const int64_t kb = std::min(kTileDepth, k - k0);
        for (int64_t t = a; t < b; ++t) {
          const int64_t n0 = t * kTileCols, nc = std::min<int64_t>(kTileCols, n - n0);
          for (int64_t m0 = r0; m0 < r1; m0 += kTileRows) {
            const int64_t mr = std::min<int64_t>(kTileRows, r1 - m0);
            kTileKernels[mr - 1][nc - 1](x + m0 * k + k0, w + n0 * k + k0, k, kb, y + m0 * n + n0,
                                         n, k0 == 0);
          }
        }
      }
    }
    if (bias == nullptr && addend.residual == nullptr) return;
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t i = a * kTileCols; i < std::min(n, b * kTileCols); ++i)
        y[r * n + i] = addend.finish(bias ? y[r * n + i] + bias[i] : y[r * n + i], r * n + i, i);
  };
  parallel_chunks(col_tiles, grain, run_tiles);
}

// The many-row bf16 product. The pair dot product sums two products per f32 lane, so one operand
// must hold pairs of k values beside each other along its lanes: the input rows are repacked, 16
// rows to a register with their values in pairs (x is small beside the weight), and each weight
// pair is broadcast straight from its row. An accumulator then holds one output column for 16
// input rows, and no sum is reduced across lanes. Products of two bf16 values are exact in f32;
// the sums are f32 and each output is rounded to bf16 once, after the bias.
constexpr int kPackedGroups = 4;  // 16-row groups per tile: 64 input rows
constexpr int kPackedCols = 6;    // weight rows per tile (4 + 6 registers loaded, 24 sums)
// Pairs per pass for one 16-row group: the pass's packed input (32 KB whatever the groups) stays
// in L1, and each weight row is read in runs of 2 KB (shorter runs of several rows at once left
// the hardware prefetcher behind: 9 rows read the weights at a third of the few-row kernel's
// rate with 256-value runs).
constexpr int64_t kPackedDepth = 512;

// Past this many rows the library's bf16 gemm is faster (measured at 4 threads on a busy machine:
// 1.5x ours at 256 rows, a half to a fifth of ours at 9 to 64).
constexpr int64_t kMaxPackedRows = 64;

// x (rows, k) as pairs: for pair j and group g of 16 rows, the 16 rows' (x[2j], x[2j+1]) as one
// 64-byte register at (j · groups + g) · 16, zeros past the last row and past k. A pair's groups
// lie side by side, so a pass over a block of pairs reads one contiguous block. Pairs [j0, j1)
// here: blocks of pairs are packed in parallel, each writing its own lines.
void pack_pairs(const bf16* x, int64_t rows, int64_t k, int64_t groups, int64_t j0, int64_t j1,
                uint32_t* packed) {
  const int64_t pairs = (k + 1) / 2, stride = groups * 16;
  for (int64_t r = 0; r < rows; ++r) {
    const auto* row = reinterpret_cast<const uint16_t*>(x + r * k);
    uint32_t* to = packed + r;
    for (int64_t j = j0; j < std::min(j1, k / 2); ++j)
      to[j * stride] = uint32_t{row[2 * j]} | (uint32_t{row[2 * j + 1]} << 16);
    if (k % 2 != 0 && j1 == pairs) to[(pairs - 1) * stride] = row[k - 1];
  }
  for (int64_t j = j0; j < j1; ++j)
    std::fill(packed + j * stride + rows, packed + (j + 1) * stride, uint32_t{0});
}

// The weight pair at w[0], w[1] in every lane; only w[0] (the other half zero) for a last odd one.
ZORVI_AVX512 inline __m512i weight_pair(const bf16* w, bool single) {
  uint32_t v = 0;
  std::memcpy(&v, w, single ? 2 : 4);
  return _mm512_set1_epi32(static_cast<int>(v));
}

// One pair of packed_tile: MG registers of input pairs, each weight pair broadcast in turn.
template <int MG, int NC>
ZORVI_AVX512_BF16 inline __attribute__((always_inline)) void packed_step(const uint32_t* xp,
                                                                         int64_t pair_stride,
                                                                         const bf16* w, int64_t k,
                                                                         int64_t j, bool single,
                                                                         __m512 (&acc)[MG][NC]) {
  __m512i xv[MG];
#pragma GCC unroll 8
  for (int g = 0; g < MG; ++g) xv[g] = _mm512_loadu_si512(xp + j * pair_stride + g * 16);
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    const __m512i wv = weight_pair(w + c * k + 2 * j, single);
#pragma GCC unroll 8
    for (int g = 0; g < MG; ++g)
      acc[g][c] = _mm512_dpbf16_ps(acc[g][c], (__m512bh)xv[g], (__m512bh)wv);
  }
}

// MG groups of 16 input rows against NC weight rows over `np` pairs (the last a single value
// when `odd_end`); sums[c·ld + 16·g + lane] holds column c for row 16·g + lane, added to unless
// `first`.
template <int MG, int NC>
ZORVI_AVX512_BF16 void packed_tile(const uint32_t* xp, int64_t pair_stride, const bf16* w,
                                   int64_t k, int64_t np, bool odd_end, float* sums, int64_t ld,
                                   bool first) {
  __m512 acc[MG][NC];
#pragma GCC unroll 8
  for (int g = 0; g < MG; ++g)
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c)
      acc[g][c] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(sums + c * ld + 16 * g);
  const int64_t whole = odd_end ? np - 1 : np;
  for (int64_t j = 0; j < whole; ++j) {
    // A 64-byte line of each weight row lasts 16 pairs: ask for the one 8 lines on.
    if (j % 16 == 0)
#pragma GCC unroll 8
      for (int c = 0; c < NC; ++c)
        _mm_prefetch(reinterpret_cast<const char*>(w + c * k + 2 * j) + 512, _MM_HINT_T0);
    packed_step<MG, NC>(xp, pair_stride, w, k, j, false, acc);
  }
  if (odd_end) packed_step<MG, NC>(xp, pair_stride, w, k, whole, true, acc);
#pragma GCC unroll 8
  for (int g = 0; g < MG; ++g)
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) _mm512_storeu_ps(sums + c * ld + 16 * g, acc[g][c]);
}

using PackedKernel = void (*)(const uint32_t*, int64_t, const bf16*, int64_t, int64_t, bool, float*,
                              int64_t, bool);

// packed_tile for every edge size, indexed [groups - 1][cols - 1].
template <std::size_t... Cols>
constexpr auto packed_row(auto groups, std::index_sequence<Cols...>) {
  return std::array<PackedKernel, sizeof...(Cols)>{
      &packed_tile<decltype(groups)::value, static_cast<int>(Cols) + 1>...};
}
template <std::size_t... Groups>
constexpr auto packed_table(std::index_sequence<Groups...>) {
  return std::array{packed_row(std::integral_constant<int, static_cast<int>(Groups) + 1>{},
                               std::make_index_sequence<kPackedCols>())...};
}
constexpr auto kPackedKernels = packed_table(std::make_index_sequence<kPackedGroups>());

// y (rows, n) = x (rows, k) · Wᵀ + bias in bf16, any row count. As for f32, threads take
// disjoint chunks of weight rows as they come free; a chunk's sums (column-major, f32) become
// its outputs once its last pass is done.
void packed_bf16_linear(const bf16* x, const bf16* w, const bf16* bias, bf16* y, int64_t rows,
                        int64_t n, int64_t k, const OutputAddend<bf16>& addend) {
  const int64_t groups = (rows + 15) / 16, ld = groups * 16, pairs = (k + 1) / 2;
  // Kept from call to call and packed in parallel, and no sums zeroed: packing on one thread and
  // zeroing every sum there held the others back (64 rows, 4 threads: the 2816-wide product
  // a quarter to a half faster without, the 1024-wide ones up to a seventh).
  thread_local std::vector<uint32_t> packed;
  packed.resize(static_cast<size_t>(pairs * ld));
  uint32_t* xp = packed.data();
  parallel_chunks(pairs, std::max<int64_t>(1, kPackedDepth / groups),
                  [&](int64_t a, int64_t b) { pack_pairs(x, rows, k, groups, a, b, xp); });
  const int64_t col_tiles = (n + kPackedCols - 1) / kPackedCols;
  const int64_t tile_bytes = kPackedCols * k * static_cast<int64_t>(sizeof(bf16));
  const int64_t grain = std::max<int64_t>(1, kGrainBytes / tile_bytes);
  const int64_t pair_stride = groups * 16;
  auto run_tiles = [&](int64_t a, int64_t b) {
    // The chunk's own sums, column by column; every one is stored by its first pass.
    thread_local std::vector<float> chunk_sums;
    const int64_t c0 = a * kPackedCols, c1 = std::min(n, b * kPackedCols);
    chunk_sums.resize(static_cast<size_t>((c1 - c0) * ld));
    float* sums = chunk_sums.data();
    for (int64_t g0 = 0; g0 < groups; g0 += kPackedGroups) {
      const int64_t mg = std::min<int64_t>(kPackedGroups, groups - g0);
      const int64_t depth = kPackedDepth / mg;
      for (int64_t j0 = 0; j0 < pairs; j0 += depth) {
        const int64_t np = std::min(depth, pairs - j0);
        const bool odd_end = k % 2 != 0 && j0 + np == pairs;
        for (int64_t t = a; t < b; ++t) {
          const int64_t n0 = t * kPackedCols, nc = std::min<int64_t>(kPackedCols, n - n0);
          kPackedKernels[mg - 1][nc - 1](xp + j0 * pair_stride + g0 * 16, pair_stride,
                                         w + n0 * k + 2 * j0, k, np, odd_end,
                                         sums + (n0 - c0) * ld + g0 * 16, ld, j0 == 0);
        }
      }
    }
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = c0; c < c1; ++c) {
        const float add = bias ? static_cast<float>(bias[c]) : 0.0f;
        y[r * n + c] =
            addend.finish(sums[static_cast<size_t>((c - c0) * ld + r)] + add, r * n + c, c);
      }
  };
  parallel_chunks(col_tiles, grain, run_tiles);
}

// out[0, d) = Σ_j p[j] · v[j·d + ·], keys rows of d values.
template <typename T>
ZORVI_AVX512 void weighted_sum(const float* p, const T* v, int64_t keys, int64_t d, float* out) {
  if constexpr (std::is_same_v<T, float>) {
    // Rows of up to 64 values in one pass over the keys, each row read whole and in order: one
    // pass per 16 values read every row four times (64 slots x 16 heads x 750 keys at 4 threads:
    // 11 ms against 8 to 9.5 ms).
    if (d <= 64) {
      __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                       _mm512_setzero_ps()};
      const __mmask16 m[4] = {lanes16(d), lanes16(d - 16), lanes16(d - 32), lanes16(d - 48)};
      for (int64_t j = 0; j < keys; ++j) {
        const __m512 pj = _mm512_set1_ps(p[j]);
        const float* row = v + j * d;
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u)
          if (16 * u < d)
            acc[u] = _mm512_fmadd_ps(pj, _mm512_maskz_loadu_ps(m[u], row + 16 * u), acc[u]);
      }
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u)
        if (16 * u < d) _mm512_mask_storeu_ps(out + 16 * u, m[u], acc[u]);
      return;
    }
    for (int64_t c = 0; c < d; c += 16) {
      const __mmask16 m = lanes16(d - c);
      __m512 a0 = _mm512_setzero_ps(), a1 = a0;
      int64_t j = 0;
      for (; j + 2 <= keys; j += 2) {
        a0 = _mm512_fmadd_ps(_mm512_set1_ps(p[j]), _mm512_maskz_loadu_ps(m, v + j * d + c), a0);
        a1 = _mm512_fmadd_ps(_mm512_set1_ps(p[j + 1]),
                             _mm512_maskz_loadu_ps(m, v + (j + 1) * d + c), a1);
      }
      if (j < keys)
        a0 = _mm512_fmadd_ps(_mm512_set1_ps(p[j]), _mm512_maskz_loadu_ps(m, v + j * d + c), a0);
      _mm512_mask_storeu_ps(out + c, m, _mm512_add_ps(a0, a1));
    }
  } else {
    alignas(64) float even[16], odd[16];
    for (int64_t c = 0; c < d; c += 32) {
      const __mmask32 m = lanes32(d - c);
      __m512 e0 = _mm512_setzero_ps(), o0 = e0, e1 = e0, o1 = e0;
      int64_t j = 0;
      for (; j + 2 <= keys; j += 2) {
        const __m512 p0 = _mm512_set1_ps(p[j]), p1 = _mm512_set1_ps(p[j + 1]);
        const __m512i r0 = _mm512_maskz_loadu_epi16(m, v + j * d + c);
        const __m512i r1 = _mm512_maskz_loadu_epi16(m, v + (j + 1) * d + c);
        e0 = _mm512_fmadd_ps(p0, even_values(r0), e0);
        o0 = _mm512_fmadd_ps(p0, odd_values(r0), o0);
        e1 = _mm512_fmadd_ps(p1, even_values(r1), e1);
        o1 = _mm512_fmadd_ps(p1, odd_values(r1), o1);
      }
      if (j < keys) {
        const __m512 p0 = _mm512_set1_ps(p[j]);
        const __m512i r0 = _mm512_maskz_loadu_epi16(m, v + j * d + c);
        e0 = _mm512_fmadd_ps(p0, even_values(r0), e0);
        o0 = _mm512_fmadd_ps(p0, odd_values(r0), o0);
      }
      _mm512_store_ps(even, _mm512_add_ps(e0, e1));
      _mm512_store_ps(odd, _mm512_add_ps(o0, o1));
      for (int64_t i = 0; i < 16 && c + 2 * i < d; ++i) {
        out[c + 2 * i] = even[i];
        if (c + 2 * i + 1 < d) out[c + 2 * i + 1] = odd[i];
      }
    }
  }
}

// dot_row for 1 to kMaxLinearRows rows, indexed by the count less one.
template <typename T>
using DotKernel = void (*)(const T*, int64_t, const T*, float*);
template <typename T>
constexpr auto kDotKernels = []<std::size_t... Less1>(std::index_sequence<Less1...>) {
  return std::array<DotKernel<T>, sizeof...(Less1)>{&dot_row<static_cast<int>(Less1) + 1>...};
}
(std::make_index_sequence<kMaxLinearRows>());

// dot_row8 for 1 to kMaxLinearRows rows, indexed by the count less one.
template <typename T>
using DotKernel8 = void (*)(const T*, int64_t, const float*, float*);
template <typename T>
constexpr auto kDotKernels8 = []<std::size_t... Less1>(std::index_sequence<Less1...>) {
  return std::array<DotKernel8<T>, sizeof...(Less1)>{&dot_row8<static_cast<int>(Less1) + 1, T>...};
}
(std::make_index_sequence<kMaxLinearRows>());

// out[0, width) = Σ_j p[j] · v[j·ld + ·] for width ≤ 64: each key's values read whole and in
// order, in one pass over the keys, as weighted_sum reads them.
template <typename T>
ZORVI_AVX2 void weighted_block8(const float* p, const T* v, int64_t keys, int64_t ld, int64_t width,
                                float* out) {
  __m256 acc[8];
#pragma GCC unroll 8
  for (int u = 0; u < 8; ++u) acc[u] = _mm256_setzero_ps();
  const int64_t whole = width / 8, rest = width % 8;
  for (int64_t j = 0; j < keys; ++j) {
    const __m256 pj = _mm256_set1_ps(p[j]);
    const T* row = v + j * ld;
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) {
      if (u < whole)
        acc[u] = _mm256_fmadd_ps(pj, load8(row + 8 * u), acc[u]);
      else if (u == whole && rest != 0)
        acc[u] = _mm256_fmadd_ps(pj, load_first8(row + 8 * u, rest), acc[u]);
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < 8; ++u) {
    if (u < whole)
      _mm256_storeu_ps(out + 8 * u, acc[u]);
    else if (u == whole && rest != 0)
      _mm256_maskstore_ps(out + 8 * u, lanes8(rest), acc[u]);
  }
}

// weighted_sum's AVX2 form: v's rows in blocks of 64 values.
template <typename T>
ZORVI_AVX2 void weighted_sum8(const float* p, const T* v, int64_t keys, int64_t d, float* out) {
  for (int64_t c = 0; c < d; c += 64)
    weighted_block8(p, v + c, keys, d, std::min<int64_t>(64, d - c), out + c);
}

// softmax_row's AVX2 form, with the same -inf and NaN outcomes.
ZORVI_AVX2 void softmax_row8(float* s, int64_t n) {
  const __m256 lowest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 top = lowest;
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) top = _mm256_max_ps(top, _mm256_loadu_ps(s + j));
  const __m256i tail = lanes8(n - j);
  if (j < n)
    top = _mm256_max_ps(
        top, _mm256_blendv_ps(lowest, _mm256_maskload_ps(s + j, tail), _mm256_castsi256_ps(tail)));
  const __m256 most = _mm256_set1_ps(lane_max8(top));
  __m256 sum = _mm256_setzero_ps();
  for (j = 0; j + 8 <= n; j += 8) {
    const __m256 e = exp_lanes8(_mm256_sub_ps(_mm256_loadu_ps(s + j), most));
    _mm256_storeu_ps(s + j, e);
    sum = _mm256_add_ps(sum, e);
  }
  if (j < n) {
    const __m256 e = exp_lanes8(_mm256_sub_ps(_mm256_maskload_ps(s + j, tail), most));
    _mm256_maskstore_ps(s + j, tail, e);
    sum = _mm256_add_ps(sum, _mm256_and_ps(e, _mm256_castsi256_ps(tail)));
  }
  const __m256 inv = _mm256_set1_ps(1.0f / lane_sum8(sum));
  for (j = 0; j + 8 <= n; j += 8)
    _mm256_storeu_ps(s + j, _mm256_mul_ps(_mm256_loadu_ps(s + j), inv));
  if (j < n) _mm256_maskstore_ps(s + j, tail, _mm256_mul_ps(_mm256_maskload_ps(s + j, tail), inv));
}

// Offset of head i (batch-major) in a (b, h, ·, ·) tensor.
int64_t head_offset(const at::Tensor& t, int64_t i) {
  return (i / t.size(1)) * t.stride(0) + (i % t.size(1)) * t.stride(1);
}

// s[0, n) = softmax(s[0, n)) in place: e^(s - max), then times 1 / Σ. A row whose every entry is
// -inf gives NaN, as the library's softmax does.
ZORVI_AVX512 void softmax_row(float* s, int64_t n) {
  constexpr __mmask16 all = 0xFFFF;
  __m512 top = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  for (int64_t j = 0; j < n; j += 16)
    top = _mm512_mask_max_ps(top, all, top, _mm512_mask_loadu_ps(top, lanes16(n - j), s + j));
  // The largest lane in every lane, by the swaps of lane_sum.
  top = _mm512_mask_max_ps(top, all, top, _mm512_mask_shuffle_f32x4(top, all, top, top, 0x4E));
  top = _mm512_mask_max_ps(top, all, top, _mm512_mask_shuffle_f32x4(top, all, top, top, 0xB1));
  top = _mm512_mask_max_ps(top, all, top, _mm512_mask_permute_ps(top, all, top, 0x4E));
  const __m512 most =
      _mm512_mask_max_ps(top, all, top, _mm512_mask_permute_ps(top, all, top, 0xB1));
  __m512 sum = _mm512_setzero_ps();
  for (int64_t j = 0; j < n; j += 16) {
    const __mmask16 m = lanes16(n - j);
    const __m512 e = exp_lanes(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, s + j), most));
    _mm512_mask_storeu_ps(s + j, m, e);
    sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(m, e));
  }
  const __m512 inv = _mm512_set1_ps(1.0f / lane_sum(sum));
  for (int64_t j = 0; j < n; j += 16) {
    const __mmask16 m = lanes16(n - j);
    _mm512_mask_storeu_ps(s + j, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, s + j), inv));
  }
}

// Attention of t queries per head, each head whole on one thread: its scores, their softmax and
// the weighted sum of its values in one go, so a step's attention is one parallel region, not
// three with the library's softmax between them (mid-size batch-1 language-model step at 12
// threads, f32: 1.45x its read bound down to 1.33x). Each key row is read once for all of a
// head's queries. `Wide`: the 16-lane forms, else the 8-lane ones (queries widened to f32 first).
template <typename T, bool Wide>
at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                     const std::optional<at::Tensor>& mask, double scale) {
  const int64_t b = q.size(0), h = q.size(1), t = q.size(2), keys = k.size(2), d = q.size(3);
  const auto heads = b * h;
  const T* qp = q.data_ptr<T>();
  const T* kp = k.data_ptr<T>();
  const T* vp = v.data_ptr<T>();
  const T* mp = mask ? mask->data_ptr<T>() : nullptr;
  const auto sc = static_cast<float>(scale);
  const auto dot = kDotKernels<T>[t - 1];
  const auto dot8 = kDotKernels8<T>[t - 1];
  auto out = at::empty({b, h, t, d}, q.options());
  T* op = out.data_ptr<T>();
  const auto run_heads = [&](int64_t a, int64_t e) {
    thread_local std::vector<float> scores, acc, query;
    scores.resize(static_cast<size_t>(t * keys));
    acc.resize(static_cast<size_t>(std::max<int64_t>(d, t)));
    float* sh = scores.data();
    for (int64_t i = a; i < e; ++i) {
      const T* qh = qp + head_offset(q, i);
      const T* kh = kp + head_offset(k, i);
      const float* qf = Wide ? nullptr : as_f32(qh, t * d, query);
      // The mask is shared by a slot's heads: (b or 1, 1, t, keys), or expanded over the heads
      // without a copy (stride 0), rows of keys contiguous.
      const T* mh = mp ? mp + (mask->size(0) == 1 ? 0 : i / h) * mask->stride(0) : nullptr;
      for (int64_t j = 0; j < keys; ++j) {
        if constexpr (Wide)
          dot(kh + j * d, d, qh, acc.data());
        else
          dot8(kh + j * d, d, qf, acc.data());
        for (int64_t r = 0; r < t; ++r) {
          float value = acc[static_cast<size_t>(r)] * sc;
          if (mh) value += static_cast<float>(mh[r * mask->stride(2) + j]);
          sh[r * keys + j] = value;
        }
      }
      for (int64_t r = 0; r < t; ++r) {
        if constexpr (Wide) {
          softmax_row(sh + r * keys, keys);
          weighted_sum<T>(sh + r * keys, vp + head_offset(v, i), keys, d, acc.data());
        } else {
          softmax_row8(sh + r * keys, keys);
          weighted_sum8<T>(sh + r * keys, vp + head_offset(v, i), keys, d, acc.data());
        }
        T* o = op + (i * t + r) * d;
        for (int64_t c = 0; c < d; ++c) o[c] = static_cast<T>(acc[static_cast<size_t>(c)]);
      }
    }
  };
  // The few keys of a depth step stay on the calling thread.
  const int64_t head_bytes = 2 * keys * d * static_cast<int64_t>(sizeof(T));
  parallel_chunks(heads, streaming_chunks(heads, head_bytes), run_heads);
  return out;
}

bool usable(const at::Tensor& t) {
  return t.device().is_cpu() && t.layout() == at::kStrided && supported(t.scalar_type());
}

}  // namespace

std::optional<at::Tensor> small_batch_linear(const at::Tensor& x, const at::Tensor& weight,
                                             const std::optional<at::Tensor>& bias,
                                             const ProductAddend* addend) {
  if (!usable(x) || !usable(weight)) return std::nullopt;
  if (weight.dim() != 2 || !weight.is_contiguous() || x.scalar_type() != weight.scalar_type())
    return std::nullopt;
  const int64_t n = weight.size(0), k = weight.size(1);
  if (x.dim() < 1 || x.size(-1) != k || k == 0 || x.numel() == 0) return std::nullopt;
  const int64_t rows = x.numel() / k;
  const bool few_rows = rows <= kMaxLinearRows;
  const auto fits_vector = [&](const at::Tensor& v) {
    return v.scalar_type() == weight.scalar_type() && v.device().is_cpu() && v.dim() == 1 &&
           v.size(0) == n && v.is_contiguous();
  };
  if (bias && !fits_vector(*bias)) return std::nullopt;
  // Past kMaxPackedRows the library's bf16 gemm overtakes the pair dot products; the AVX2 form
  // has no such cap.
  if (x.scalar_type() == at::kBFloat16 && !few_rows && rows > kMaxPackedRows && cpu_has_bf16_dot())
    return std::nullopt;
  auto shape = x.sizes().vec();
  shape.back() = n;
  if (addend != nullptr) {
    const at::Tensor& r = addend->residual;
    if (r.scalar_type() != x.scalar_type() || !r.device().is_cpu() || !r.is_contiguous() ||
        r.sizes() != at::IntArrayRef(shape) || (addend->scale && !fits_vector(*addend->scale)))
      return std::nullopt;
  }
  const at::Tensor xc = x.contiguous();
  auto y = at::empty(shape, x.options());
  // One form for both dtypes: the few-row kernel, then the many-row tiles of each.
  const auto run = [&]<typename T>(T*) {
    OutputAddend<T> added;
    if (addend != nullptr) {
      added.residual = addend->residual.data_ptr<T>();
      if (addend->scale) added.scale = addend->scale->data_ptr<T>();
    }
    const T* b = bias ? bias->data_ptr<T>() : nullptr;
    const T* xs = xc.data_ptr<T>();
    const T* ws = weight.data_ptr<T>();
    T* ys = y.data_ptr<T>();
    if (few_rows)
      linear<T>(xs, ws, b, ys, rows, n, k, added);
    else if constexpr (std::is_same_v<T, bf16>) {
      if (cpu_has_bf16_dot())
        packed_bf16_linear(xs, ws, b, ys, rows, n, k, added);
      else
        many_row_linear_avx2(xs, ws, b, ys, rows, n, k, added);
    } else
      tiled_linear(xs, ws, b, ys, rows, n, k, added);
  };
  if (x.scalar_type() == at::kBFloat16)
    run(static_cast<bf16*>(nullptr));
  else
    run(static_cast<float*>(nullptr));
  return y;
}

std::optional<at::Tensor> few_query_attention(const at::Tensor& q, const at::Tensor& k,
                                              const at::Tensor& v,
                                              const std::optional<at::Tensor>& mask, double scale) {
  if (!usable(q) || !usable(k) || !usable(v)) return std::nullopt;
  if (q.dim() != 4 || k.dim() != 4 || v.dim() != 4) return std::nullopt;
  if (k.scalar_type() != q.scalar_type() || v.scalar_type() != q.scalar_type()) return std::nullopt;
  const int64_t t = q.size(2), d = q.size(3);
  if (t < 1 || t > kMaxLinearRows) return std::nullopt;
  for (int dim : {0, 1})
    if (k.size(dim) != q.size(dim) || v.size(dim) != q.size(dim)) return std::nullopt;
  if (!k.sizes().equals(v.sizes()) || k.size(3) != d || k.size(2) == 0) return std::nullopt;
  // Rows of d contiguous, keys one row apart: a whole ring or its filled prefix.
  for (const auto* t : {&k, &v})
    if (t->stride(3) != 1 || t->stride(2) != d) return std::nullopt;
  // The queries of a head one after the other; a single query may sit anywhere, as in a view of
  // the packed projection (which the library counts as contiguous, so nothing copies it).
  if (q.stride(3) != 1 || (t > 1 && q.stride(2) != d)) return std::nullopt;
  if (mask) {
    const auto& m = *mask;
    if (!m.device().is_cpu() || m.scalar_type() != q.scalar_type() || m.dim() != 4 ||
        (m.size(0) != 1 && m.size(0) != q.size(0)) || (m.size(1) != 1 && m.stride(1) != 0) ||
        m.size(2) != t || m.size(3) != k.size(2) || m.stride(3) != 1)
      return std::nullopt;
  }
  const bool wide = wide_forms(q.scalar_type());
  if (q.scalar_type() == at::kFloat)
    return wide ? attention<float, true>(q, k, v, mask, scale)
                : attention<float, false>(q, k, v, mask, scale);
  return wide ? attention<bf16, true>(q, k, v, mask, scale)
              : attention<bf16, false>(q, k, v, mask, scale);
}

#else

std::optional<at::Tensor> small_batch_linear(const at::Tensor&, const at::Tensor&,
                                             const std::optional<at::Tensor>&,
                                             const ProductAddend*) {
  return std::nullopt;
}

std::optional<at::Tensor> few_query_attention(const at::Tensor&, const at::Tensor&,
                                              const at::Tensor&, const std::optional<at::Tensor>&,
                                              double) {
  return std::nullopt;
}

#endif

}  // namespace zorvi::kernels
