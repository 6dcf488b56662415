#include "model/many_row_linear.h"

#include "model/cpu_features.h"
#include "model/kernel_tables.h"
#include "model/parallel_chunks.h"
#include "model/vector_math.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace zorvi::kernels {

#ifdef ZORVI_AVX512
namespace {

// Each task streams at least this much weight, so waking the intra-op threads stays a small
// part of it.
constexpr int64_t kGrainBytes = kMaxChunkBytes;

// 16 rows of 16 values transposed in registers: r[q] then holds value q of every row (row i in
// lane i).
// The masked shuffles with every lane set keep g++ 12 from warning about the undefined register
// the unmasked forms start from.
ZORVI_AVX512 inline void transpose16(__m512 (&r)[16]) {
  constexpr __mmask16 all = 0xFFFF;
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_mask_unpacklo_ps(r[2 * i], all, r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_mask_unpackhi_ps(r[2 * i], all, r[2 * i], r[2 * i + 1]);
  }
  // Within each 128-bit lane L: r[4g + j] holds value 4L + j of rows 4g to 4g + 3.
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    const __m512d a = _mm512_castps_pd(t[4 * g]), b = _mm512_castps_pd(t[4 * g + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * g + 2]), d = _mm512_castps_pd(t[4 * g + 3]);
    r[4 * g] = _mm512_castpd_ps(_mm512_mask_unpacklo_pd(a, 0xFF, a, c));
    r[4 * g + 1] = _mm512_castpd_ps(_mm512_mask_unpackhi_pd(a, 0xFF, a, c));
    r[4 * g + 2] = _mm512_castpd_ps(_mm512_mask_unpacklo_pd(b, 0xFF, b, d));
    r[4 * g + 3] = _mm512_castpd_ps(_mm512_mask_unpackhi_pd(b, 0xFF, b, d));
  }
  // t[j] and t[8 + j]: values j, j + 8 (0x88) or j + 4, j + 12 (0xDD) of rows 0-7 and 8-15.
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm512_mask_shuffle_f32x4(r[j], all, r[j], r[4 + j], 0x88);
    t[4 + j] = _mm512_mask_shuffle_f32x4(r[j], all, r[j], r[4 + j], 0xDD);
    t[8 + j] = _mm512_mask_shuffle_f32x4(r[8 + j], all, r[8 + j], r[12 + j], 0x88);
    t[12 + j] = _mm512_mask_shuffle_f32x4(r[8 + j], all, r[8 + j], r[12 + j], 0xDD);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_mask_shuffle_f32x4(t[j], all, t[j], t[8 + j], 0x88);
    r[8 + j] = _mm512_mask_shuffle_f32x4(t[j], all, t[j], t[8 + j], 0xDD);
  }
}

// xp[p · ld + 16 · g + i] = x[(16 · g + i) · k + p] for p in [p0, p1) and rows 16g + i < rows,
// zeros past them: the input rows in groups of 16, one vector per group and value of k.
// ld = 16 · groups.
ZORVI_AVX512 void pack_rows(const float* x, int64_t rows, int64_t k, int64_t ld, int64_t g,
                            int64_t p0, int64_t p1, float* xp) {
  for (int64_t p = p0; p < p1; p += 16) {
    const __mmask16 m = lanes16(p1 - p);
    __m512 r[16];
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q)
      r[q] = 16 * g + q < rows ? _mm512_maskz_loadu_ps(m, x + (16 * g + q) * k + p)
                               : _mm512_setzero_ps();
    transpose16(r);
    const int64_t depth = std::min<int64_t>(16, p1 - p);
    for (int64_t q = 0; q < depth; ++q) _mm512_store_ps(xp + (p + q) * ld + 16 * g, r[q]);
  }
}

// MG groups of 16 packed input rows against NC weight rows over all of k: acc[g][c] holds output
// column c for the group's 16 rows. Each weight value is broadcast straight from its row, so the
// weights are read from memory once, NC rows side by side, with no copy.
template <int MG, int NC>
ZORVI_AVX512 void rows_tile(const float* xp, int64_t ld, const float* w, int64_t k, float* sums) {
  __m512 acc[MG][NC];
#pragma GCC unroll 8
  for (int g = 0; g < MG; ++g)
#pragma GCC unroll 16
    for (int c = 0; c < NC; ++c) acc[g][c] = _mm512_setzero_ps();
  for (int64_t p = 0; p < k; ++p) {
    // A 64-byte line of each weight row lasts 16 values: ask for the one 8 lines on.
    if (p % 16 == 0)
#pragma GCC unroll 16
      for (int c = 0; c < NC; ++c)
        _mm_prefetch(reinterpret_cast<const char*>(w + c * k + p) + 512, _MM_HINT_T0);
    __m512 xv[MG];
#pragma GCC unroll 8
    for (int g = 0; g < MG; ++g) xv[g] = _mm512_load_ps(xp + p * ld + 16 * g);
#pragma GCC unroll 16
    for (int c = 0; c < NC; ++c) {
      const __m512 wv = _mm512_set1_ps(w[c * k + p]);
#pragma GCC unroll 8
      for (int g = 0; g < MG; ++g) acc[g][c] = _mm512_fmadd_ps(xv[g], wv, acc[g][c]);
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < MG; ++g)
#pragma GCC unroll 16
    for (int c = 0; c < NC; ++c) _mm512_store_ps(sums + c * ld + 16 * g, acc[g][c]);
}

// y[r · n + c] = sums[c · ld + r] + bias[c] for r < rows, c < cols, then the addend (its
// pointers at the chunk's first column, as y's), 16 x 16 blocks at a time: each output row gets
// whole vectors of its columns.
ZORVI_AVX512 void store_rows(const float* sums, int64_t ld, int64_t rows, int64_t cols,
                             const float* bias, float* y, int64_t n,
                             const OutputAddend<float>& addend) {
  for (int64_t c0 = 0; c0 < cols; c0 += 16) {
    const __mmask16 m = lanes16(cols - c0);
    const __m512 b = bias != nullptr ? _mm512_maskz_loadu_ps(m, bias + c0) : _mm512_setzero_ps();
    const __m512 scale = addend.scale != nullptr ? _mm512_maskz_loadu_ps(m, addend.scale + c0)
                                                 : _mm512_set1_ps(1.0f);
    for (int64_t r0 = 0; r0 < rows; r0 += 16) {
      __m512 r[16];
#pragma GCC unroll 16
      for (int q = 0; q < 16; ++q)
        r[q] = c0 + q < cols ? _mm512_load_ps(sums + (c0 + q) * ld + r0) : _mm512_setzero_ps();
      transpose16(r);
      const int64_t count = std::min<int64_t>(16, rows - r0);
      for (int64_t i = 0; i < count; ++i) {
        __m512 value = _mm512_add_ps(r[i], b);
        if (addend.residual != nullptr) {
          const __m512 base = _mm512_maskz_loadu_ps(m, addend.residual + (r0 + i) * n + c0);
          value = addend.scale != nullptr ? _mm512_fmadd_ps(value, scale, base)
                                          : _mm512_add_ps(base, value);
        }
        _mm512_mask_storeu_ps(y + (r0 + i) * n + c0, m, value);
      }
    }
  }
}

using RowsTile = void (*)(const float*, int64_t, const float*, int64_t, float*);

// 4 groups of 16 rows against 6 weight rows: 4 loads and 6 broadcasts feed 24 fmas, 29 of the
// 32 registers.
constexpr int kGroups = 4, kCols = 6;
// Below one whole group the lanes of the last one are mostly idle, and the dot-product tiles
// were as fast or faster (9 rows, one thread: 44 to 66 GFLOP/s against 38 to 50).
constexpr int64_t kMinRows = 16;
// Values of k per task of the input's packing (16 rows: 16 KB).
constexpr int64_t kPackDepth = 256;

// rows_tile for every edge size, indexed [groups - 1][cols - 1].
constexpr auto kRowsTiles = edge_table<kGroups, kCols>([](auto groups, auto cols) -> RowsTile {
  return &rows_tile<decltype(groups)::value, decltype(cols)::value>;
});

}  // namespace

bool many_row_linear_fits(int64_t rows) {
  if (cpu_has_avx512()) return rows >= kMinRows;
  return cpu_has_avx2();
}

void many_row_linear(const float* x, const float* w, const float* bias, float* y, int64_t rows,
                     int64_t n, int64_t k, const OutputAddend<float>& addend) {
  if (!cpu_has_avx512()) {
    many_row_linear_avx2(x, w, bias, y, rows, n, k, addend);
    return;
  }
  const int64_t groups = (rows + 15) / 16, ld = 16 * groups;
  thread_local std::vector<float> packed;
  packed.resize(static_cast<size_t>(ld * k + 16));
  float* xp = packed.data();
  xp += (16 - (reinterpret_cast<uintptr_t>(xp) / 4) % 16) % 16;
  // Packed in parallel too: on one thread, 64 rows of 1024 took 35 to 90 us, a third of a
  // 1024-wide layer's product at 12 threads.
  const int64_t depth_blocks = (k + kPackDepth - 1) / kPackDepth;
  parallel_chunks(groups * depth_blocks, 1, [&](int64_t a, int64_t b) {
    for (int64_t i = a; i < b; ++i) {
      const int64_t p0 = (i % depth_blocks) * kPackDepth;
      pack_rows(x, rows, k, ld, i / depth_blocks, p0, std::min(k, p0 + kPackDepth), xp);
    }
  });

  const int64_t col_tiles = (n + kCols - 1) / kCols;
  // Bounded by a thread's share too: with few values of k and many rows, a chunk's bytes are
  // little work for each, and the byte grain alone left the codec's upsampling products (480
  // rows of 128) on 2 of 4 threads.
  const int64_t share = (col_tiles + kernel_team_size() - 1) / kernel_team_size();
  const int64_t grain = std::clamp<int64_t>(kGrainBytes / (kCols * k * int64_t{4}), 1, share);
  parallel_chunks(col_tiles, grain, [&](int64_t a, int64_t b) {
    // The chunk's sums column by column, so that a tile stores whole vectors: stored straight
    // into y's rows (4 or 16 KB apart, one L1 set), they cost a third of the time.
    thread_local std::vector<float> chunk_sums;
    const int64_t c0 = a * kCols, c1 = std::min(n, b * kCols);
    chunk_sums.resize(static_cast<size_t>((c1 - c0) * ld + 16));
    float* sums = chunk_sums.data();
    sums += (16 - (reinterpret_cast<uintptr_t>(sums) / 4) % 16) % 16;
    for (int64_t t = a; t < b; ++t) {
      const int64_t n0 = t * kCols, nc = std::min<int64_t>(kCols, n - n0);
      for (int64_t g0 = 0; g0 < groups; g0 += kGroups) {
        const int64_t mg = std::min<int64_t>(kGroups, groups - g0);
        kRowsTiles[mg - 1][nc - 1](xp + 16 * g0, ld, w + n0 * k, k,
                                   sums + (n0 - c0) * ld + 16 * g0);
      }
    }
    const OutputAddend<float> chunk_addend{
        addend.residual != nullptr ? addend.residual + c0 : nullptr,
        addend.scale != nullptr ? addend.scale + c0 : nullptr};
    store_rows(sums, ld, rows, c1 - c0, bias ? bias + c0 : nullptr, y + c0, n, chunk_addend);
  });
}

#else

bool many_row_linear_fits(int64_t) {
  return false;
}

void many_row_linear(const float*, const float*, const float*, float*, int64_t, int64_t, int64_t,
                     const OutputAddend<float>&) {}

#endif

}  // namespace zorvi::kernels
