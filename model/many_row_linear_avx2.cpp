#include "model/many_row_linear.h"

#include "model/kernel_tables.h"
#include "model/parallel_chunks.h"
#include "model/vector_math.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace zorvi::kernels {

#ifdef ZORVI_X86_KERNELS
namespace {

using bf16 = c10::BFloat16;

// 8 rows of 8 values transposed in registers: r[q] then holds value q of every row (row i in
// lane i).
ZORVI_AVX2 inline void transpose8(__m256 (&r)[8]) {
  __m256 t[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // Within each 128-bit half H: r[4g + j] holds value 4H + j of rows 4g to 4g + 3.
#pragma GCC unroll 2
  for (int g = 0; g < 2; ++g) {
    r[4 * g] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
    r[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
    r[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    r[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm256_permute2f128_ps(r[j], r[4 + j], 0x20);
    t[4 + j] = _mm256_permute2f128_ps(r[j], r[4 + j], 0x31);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) r[j] = t[j];
}

// v as T would hold it: bf16 lanes rounded and widened back, f32 as is.
template <typename T>
ZORVI_AVX2 inline __m256 rounded_to(__m256 v) {
  if constexpr (std::is_same_v<T, bf16>) {
    return widen_bf16x8(narrow_bf16x8(v));
  } else {
    return v;
  }
}

// Input rows in groups of 8, the groups in tiles of up to kGroups: tile g0 (mg groups) starts at
// xp + 8 · g0 · k and holds, for each value p of k, the mg · 8 rows' values side by side
// (xp[8·g0·k + p·mg·8 + 8·g + i] = x[(8·(g0 + g) + i) · k + p]), zeros past the last row. A pass
// of a tile over a block of k then reads one contiguous block.
template <int Groups>
struct PackedRows {
  // Group `g`'s values [p0, p1) of k, in f32.
  template <typename T>
  ZORVI_AVX2 static void pack(const T* x, int64_t rows, int64_t k, int64_t groups, int64_t g,
                              int64_t p0, int64_t p1, float* xp) {
    const int64_t g0 = g / Groups * Groups, width = 8 * std::min<int64_t>(Groups, groups - g0);
    float* tile = xp + 8 * g0 * k + 8 * (g - g0);
    for (int64_t p = p0; p < p1; p += 8) {
      __m256 r[8];
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q)
        r[q] =
            8 * g + q < rows ? load_first8(x + (8 * g + q) * k + p, p1 - p) : _mm256_setzero_ps();
      transpose8(r);
      const int64_t depth = std::min<int64_t>(8, p1 - p);
      for (int64_t q = 0; q < depth; ++q) _mm256_storeu_ps(tile + (p + q) * width, r[q]);
    }
  }
};

// The weight value w[0] in every lane; from bf16, widened by moving its bits to the upper half.
ZORVI_AVX2 inline __m256 broadcast_weight(const float* w) {
  return _mm256_broadcast_ss(w);
}
ZORVI_AVX2 inline __m256 broadcast_weight(const bf16* w) {
  uint16_t bits = 0;
  std::memcpy(&bits, w, sizeof bits);
  return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(uint32_t{bits} << 16)));
}

// Two values of k of rows_tile from bf16 weights: each weight row's pair of values is broadcast
// once as 32 bits and widened in two (the first shifted to the upper half, the second masked),
// two instructions a value where a 16-bit load, shift and broadcast took four. The input vectors
// are read from L1 as the fmas' operands: 12 sums, a pair and its two values fill 15 of the 16
// registers.
template <int MG, int NC>
ZORVI_AVX2 inline __attribute__((always_inline)) void pair_step(const float* x, const bf16* w,
                                                                int64_t k, __m256 (&acc)[MG][NC]) {
  const __m256 upper = _mm256_castsi256_ps(_mm256_set1_epi32(-65536));
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    const __m256 pair = _mm256_broadcast_ss(reinterpret_cast<const float*>(w + c * k));
    const __m256 first = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_castps_si256(pair), 16));
    const __m256 second = _mm256_and_ps(pair, upper);
#pragma GCC unroll 4
    for (int g = 0; g < MG; ++g)
      acc[g][c] = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8 * g), first, acc[g][c]);
#pragma GCC unroll 4
    for (int g = 0; g < MG; ++g)
      acc[g][c] = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8 * (MG + g)), second, acc[g][c]);
  }
}

// One value of k of rows_tile: the MG input vectors at x, each weight row's value broadcast in
// turn.
template <typename T, int MG, int NC>
ZORVI_AVX2 inline __attribute__((always_inline)) void rows_step(const float* x, const T* w,
                                                                int64_t k, __m256 (&acc)[MG][NC]) {
  __m256 xv[MG];
#pragma GCC unroll 4
  for (int g = 0; g < MG; ++g) xv[g] = _mm256_loadu_ps(x + 8 * g);
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    const __m256 wv = broadcast_weight(w + c * k);
#pragma GCC unroll 4
    for (int g = 0; g < MG; ++g) acc[g][c] = _mm256_fmadd_ps(xv[g], wv, acc[g][c]);
  }
}

// MG groups of 8 packed input rows against NC weight rows over `depth` values of k (xp and w at
// the block's first, which for bf16 is even): acc[g][c] holds output column c for the group's 8
// rows, kept in sums[c · ld + 8 · g + lane] between blocks (loaded unless `first`). Each weight
// value is broadcast straight from its row, so the weights are never copied.
template <typename T, int MG, int NC>
ZORVI_AVX2 void rows_tile(const float* xp, const T* w, int64_t k, int64_t depth, float* sums,
                          int64_t ld, bool first) {
  __m256 acc[MG][NC];
#pragma GCC unroll 4
  for (int g = 0; g < MG; ++g)
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c)
      acc[g][c] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(sums + c * ld + 8 * g);
  constexpr int64_t width = 8 * MG;
  int64_t p = 0;
  if constexpr (std::is_same_v<T, bf16>) {
    for (; p + 2 <= depth; p += 2) pair_step(xp + p * width, w + p, k, acc);
  }
  for (; p < depth; ++p) rows_step(xp + p * width, w + p, k, acc);
#pragma GCC unroll 4
  for (int g = 0; g < MG; ++g)
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) _mm256_storeu_ps(sums + c * ld + 8 * g, acc[g][c]);
}

// y[r · n + c] = sums[c · ld + r] + bias[c] for r < rows, c < cols, then the addend (its
// pointers at the chunk's first column, as y's), 8 x 8 blocks at a time: each output row gets
// whole vectors of its columns. Rounded as OutputAddend::finish rounds: the product to T, then
// the sum (bf16: in f32 with a product and a sum; f32: in one fma).
template <typename T>
ZORVI_AVX2 void store_rows(const float* sums, int64_t ld, int64_t rows, int64_t cols, const T* bias,
                           T* y, int64_t n, const OutputAddend<T>& addend) {
  for (int64_t c0 = 0; c0 < cols; c0 += 8) {
    const int64_t width = cols - c0;
    const __m256 b = bias != nullptr ? load_first8(bias + c0, width) : _mm256_setzero_ps();
    const __m256 scale =
        addend.scale != nullptr ? load_first8(addend.scale + c0, width) : _mm256_set1_ps(1.0f);
    for (int64_t r0 = 0; r0 < rows; r0 += 8) {
      __m256 r[8];
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q)
        r[q] = c0 + q < cols ? _mm256_loadu_ps(sums + (c0 + q) * ld + r0) : _mm256_setzero_ps();
      transpose8(r);
      const int64_t count = std::min<int64_t>(8, rows - r0);
      for (int64_t i = 0; i < count; ++i) {
        __m256 value = _mm256_add_ps(r[i], b);
        if (addend.residual != nullptr) {
          value = rounded_to<T>(value);
          const __m256 base = load_first8(addend.residual + (r0 + i) * n + c0, width);
          if (addend.scale == nullptr)
            value = _mm256_add_ps(base, value);
          else if constexpr (std::is_same_v<T, float>)
            value = _mm256_fmadd_ps(value, scale, base);
          else
            value = _mm256_add_ps(base, _mm256_mul_ps(value, scale));
        }
        store_first8(y + (r0 + i) * n + c0, width, value);
      }
    }
  }
}

// 3 groups of 8 rows against 4 weight rows: 3 loads and 4 broadcasts feed 12 fmas, all 16
// registers with one broadcast at a time.
constexpr int kGroups = 3, kCols = 4;
// Values of k per pass: a tile's packed input block (24 rows: 24 KB) stays in the 32 KB L1
// while the chunk's weight rows pass by it.
constexpr int64_t kDepth = 256;
// Values of k per task of the input's packing.
constexpr int64_t kPackDepth = 256;

template <typename T>
using RowsTile = void (*)(const float*, const T*, int64_t, int64_t, float*, int64_t, bool);

// rows_tile for every edge size, indexed [groups - 1][cols - 1].
template <typename T>
constexpr auto kRowsTiles = edge_table<kGroups, kCols>([](auto groups, auto cols) -> RowsTile<T> {
  return &rows_tile<T, decltype(groups)::value, decltype(cols)::value>;
});

// A buffer of at least `count` floats aligned to 32 bytes, kept per thread from call to call.
float* aligned_floats(std::vector<float>& buffer, int64_t count) {
  buffer.resize(static_cast<size_t>(count + 8));
  float* p = buffer.data();
  return p + (8 - (reinterpret_cast<uintptr_t>(p) / 4) % 8) % 8;
}

template <typename T>
void rows_linear(const T* x, const T* w, const T* bias, T* y, int64_t rows, int64_t n, int64_t k,
                 const OutputAddend<T>& addend) {
  const int64_t groups = (rows + 7) / 8, ld = 8 * groups;
  thread_local std::vector<float> packed;
  float* xp = aligned_floats(packed, ld * k);
  const int64_t depth_blocks = (k + kPackDepth - 1) / kPackDepth;
  parallel_chunks(groups * depth_blocks, 1, [&](int64_t a, int64_t b) {
    for (int64_t i = a; i < b; ++i) {
      const int64_t p0 = (i % depth_blocks) * kPackDepth;
      PackedRows<kGroups>::pack(x, rows, k, groups, i / depth_blocks, p0,
                                std::min(k, p0 + kPackDepth), xp);
    }
  });

  const int64_t col_tiles = (n + kCols - 1) / kCols;
  const int64_t share = (col_tiles + kernel_team_size() - 1) / kernel_team_size();
  const int64_t tile_bytes = kCols * k * static_cast<int64_t>(sizeof(T));
  const int64_t grain = std::clamp<int64_t>(kMaxChunkBytes / tile_bytes, 1, share);
  parallel_chunks(col_tiles, grain, [&](int64_t a, int64_t b) {
    // The chunk's sums column by column, so that a tile stores whole vectors.
    thread_local std::vector<float> chunk_sums;
    const int64_t c0 = a * kCols, c1 = std::min(n, b * kCols);
    float* sums = aligned_floats(chunk_sums, (c1 - c0) * ld);
    for (int64_t p0 = 0; p0 < k; p0 += kDepth) {
      const int64_t depth = std::min(kDepth, k - p0);
      for (int64_t g0 = 0; g0 < groups; g0 += kGroups) {
        const int64_t mg = std::min<int64_t>(kGroups, groups - g0);
        const float* block = xp + 8 * g0 * k + p0 * 8 * mg;
        for (int64_t t = a; t < b; ++t) {
          const int64_t n0 = t * kCols, nc = std::min<int64_t>(kCols, n - n0);
          kRowsTiles<T>[mg - 1][nc - 1](block, w + n0 * k + p0, k, depth,
                                        sums + (n0 - c0) * ld + 8 * g0, ld, p0 == 0);
        }
      }
    }
    const OutputAddend<T> chunk_addend{addend.residual != nullptr ? addend.residual + c0 : nullptr,
                                       addend.scale != nullptr ? addend.scale + c0 : nullptr};
    store_rows<T>(sums, ld, rows, c1 - c0, bias ? bias + c0 : nullptr, y + c0, n, chunk_addend);
  });
}

}  // namespace

void many_row_linear_avx2(const float* x, const float* w, const float* bias, float* y, int64_t rows,
                          int64_t n, int64_t k, const OutputAddend<float>& addend) {
  rows_linear(x, w, bias, y, rows, n, k, addend);
}

void many_row_linear_avx2(const bf16* x, const bf16* w, const bf16* bias, bf16* y, int64_t rows,
                          int64_t n, int64_t k, const OutputAddend<bf16>& addend) {
  rows_linear(x, w, bias, y, rows, n, k, addend);
}

#else

void many_row_linear_avx2(const float*, const float*, const float*, float*, int64_t, int64_t,
                          int64_t, const OutputAddend<float>&) {}
void many_row_linear_avx2(const c10::BFloat16*, const c10::BFloat16*, const c10::BFloat16*,
                          c10::BFloat16*, int64_t, int64_t, int64_t,
                          const OutputAddend<c10::BFloat16>&) {}

#endif

}  // namespace zorvi::kernels
