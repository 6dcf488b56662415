#pragma once
// The memory bound of a model step, measured the way the step reads: buffers of the sizes of
// the tensors the step multiplies, each read once per pass, one after the other, split over the
// intra-op threads in the kernels' own chunks (model/parallel_chunks.h). The library's sum over
// one 1 GiB buffer read 25 to 50% slower than that here, which made steps look closer to their
// bound than they were; this probe, timed in turns with the steps, sees the same machine and
// pays the same per-tensor costs.

#include <ATen/ATen.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "model/parallel_chunks.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zorvi::bench {

class ReadProbe {
 public:
  // One buffer per tensor a step reads whole (`tensor_bytes`), and per attention cache a buffer
  // of its capacity (`cache_bytes`), of which a pass reads the part the step reads.
  ReadProbe(const std::vector<int64_t>& tensor_bytes, const std::vector<int64_t>& cache_bytes) {
    for (int64_t n : tensor_bytes) tensors_.push_back(filled(n));
    for (int64_t n : cache_bytes) caches_.push_back(filled(n));
  }

  // Reads every tensor, and `cache_fraction` of each cache (its filled rows), once. Returns the
  // bytes read.
  int64_t read(double cache_fraction) {
    int64_t bytes = 0;
    for (const auto& t : tensors_) bytes += read_buffer(t, t.numel());
    for (const auto& c : caches_) {
      const auto n = static_cast<int64_t>(static_cast<double>(c.numel()) *
                                          std::clamp(cache_fraction, 0.0, 1.0));
      bytes += read_buffer(c, n);
    }
    return bytes;
  }

  // What the reads summed, so that none of them can be left out.
  uint64_t checksum() const { return sink_.load(std::memory_order_relaxed); }

 private:
  static constexpr int64_t kPage = 4096;

  static at::Tensor filled(int64_t bytes) {
    return at::ones({std::max<int64_t>(bytes, 1)}, at::kByte);
  }

  int64_t read_buffer(const at::Tensor& t, int64_t bytes) {
    const auto* p = t.data_ptr<uint8_t>();
    const int64_t pages = (bytes + kPage - 1) / kPage;
    kernels::parallel_chunks(
        pages, kernels::streaming_chunks(pages, kPage), [&](int64_t a, int64_t b) {
          const int64_t from = a * kPage, to = std::min(bytes, b * kPage);
          sink_.fetch_add(read_range(p + from, to - from), std::memory_order_relaxed);
        });
    return bytes;
  }

#if defined(__x86_64__) && defined(__GNUC__)
  __attribute__((target("avx512f"))) static uint64_t read_range_avx512(const uint8_t* p,
                                                                       int64_t n) {
    __m512i a = _mm512_setzero_si512(), b = a;
    int64_t i = 0;
    for (; i + 128 <= n; i += 128) {
      a = _mm512_add_epi64(a, _mm512_loadu_si512(p + i));
      b = _mm512_add_epi64(b, _mm512_loadu_si512(p + i + 64));
    }
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, _mm512_add_epi64(a, b));
    uint64_t sum = 0;
    for (uint64_t v : lanes) sum += v;
    for (; i < n; ++i) sum += p[i];
    return sum;
  }

  // The same in 32-byte loads, as the AVX2 kernels read.
  __attribute__((target("avx2"))) static uint64_t read_range_avx2(const uint8_t* p, int64_t n) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    int64_t i = 0;
    for (; i + 128 <= n; i += 128) {
      a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
      b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
      c = _mm256_add_epi64(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
      d = _mm256_add_epi64(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                       _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
    uint64_t sum = 0;
    for (uint64_t v : lanes) sum += v;
    for (; i < n; ++i) sum += p[i];
    return sum;
  }
#endif

  static uint64_t read_range(const uint8_t* p, int64_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx512f")) return read_range_avx512(p, n);
    if (__builtin_cpu_supports("avx2")) return read_range_avx2(p, n);
#endif
    uint64_t sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += p[i];
    return sum;
  }

  std::vector<at::Tensor> tensors_;
  std::vector<at::Tensor> caches_;
  std::atomic<uint64_t> sink_{0};
};

}  // namespace zorvi::bench
