#include "model/sampler.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/cpu_features.h"
#include "model/vector_math.h"

namespace zorvi {

namespace {

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

uint32_t argmax(std::span<const float> logits) {
  size_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i) {
    if (logits[i] > logits[best]) best = i;
  }
  return static_cast<uint32_t>(best);
}

// Candidate order used by top-k and top-p: larger logit first, lower index on a tie. A total
// order, so the result never depends on the sort implementation.
void sort_by_logit(std::vector<uint32_t>& ids, std::span<const float> logits) {
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    return logits[a] != logits[b] ? logits[a] > logits[b] : a < b;
  });
}

// A finite logit as an unsigned key in the same order, -0 and +0 one key (they compare equal).
uint32_t order_key(float logit) {
  uint32_t bits = std::bit_cast<uint32_t>(logit);
  if ((bits & 0x7FFFFFFFu) == 0) bits = 0;
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// How many keys are at least `floor`.
size_t count_at_least(const std::vector<uint32_t>& keys, uint32_t floor) {
  size_t n = 0;
  for (uint32_t key : keys) n += key >= floor ? 1 : 0;
  return n;
}

#ifdef ZORVI_X86_KERNELS
ZORVI_AVX512 size_t count_at_least_avx512(const std::vector<uint32_t>& keys, uint32_t floor) {
  const __m512i f = _mm512_set1_epi32(static_cast<int>(floor));
  const uint32_t* p = keys.data();
  const size_t size = keys.size();
  size_t n = 0, i = 0;
  for (; i + 16 <= size; i += 16)
    n += static_cast<size_t>(
        __builtin_popcount(_mm512_cmpge_epu32_mask(_mm512_loadu_si512(p + i), f)));
  for (; i < size; ++i) n += p[i] >= floor ? 1 : 0;
  return n;
}

// key >= floor where max(key, floor) is the key; every such lane subtracts -1 from its count.
ZORVI_AVX2 size_t count_at_least_avx2(const std::vector<uint32_t>& keys, uint32_t floor) {
  const __m256i f = _mm256_set1_epi32(static_cast<int>(floor));
  const uint32_t* p = keys.data();
  const size_t size = keys.size();
  __m256i counts = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    counts = _mm256_sub_epi32(counts, _mm256_cmpeq_epi32(_mm256_max_epu32(key, f), key));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), counts);
  size_t n = 0;
  for (uint32_t lane : lanes) n += lane;
  for (; i < size; ++i) n += p[i] >= floor ? 1 : 0;
  return n;
}
#endif

// The largest key that at least k keys reach (the k-th largest), found bit by bit from the top:
// 32 branch-free counting passes. nth_element on the logits took ~50 us for 250 of 2048, its
// comparisons mispredicted about half the time, nine times a step of the speech language model.
uint32_t kth_largest_key(const std::vector<uint32_t>& keys, size_t k) {
  size_t (*count)(const std::vector<uint32_t>&, uint32_t) = &count_at_least;
#ifdef ZORVI_X86_KERNELS
  if (kernels::cpu_has_avx512())
    count = &count_at_least_avx512;
  else if (kernels::cpu_has_avx2())
    count = &count_at_least_avx2;
#endif
  uint32_t kth = 0;
  for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1)
    if (count(keys, kth | bit) >= k) kth |= bit;
  return kth;
}

}  // namespace

// One pass takes the ids whose keys are above the k-th largest, a second the lowest of those
// equal to it, both without branches on the keys; only the k taken are sorted, as (key, id)
// pairs in one integer each.
std::vector<uint32_t> top_k_candidates(std::span<const float> logits, size_t k) {
  std::vector<uint32_t> ids;
  if (k >= logits.size()) {
    ids.resize(logits.size());
    std::iota(ids.begin(), ids.end(), 0u);
    sort_by_logit(ids, logits);
    return ids;
  }
  if (k == 0) return ids;
  std::vector<uint32_t> keys(logits.size());
  for (size_t i = 0; i < logits.size(); ++i) keys[i] = order_key(logits[i]);
  const uint32_t kth = kth_largest_key(keys, k);
  // Fewer than k keys are above the k-th largest and at least k reach it. Each pass writes its
  // next id at `n`, below k, and keeps it only where it belongs.
  std::vector<uint32_t> taken(k);
  size_t n = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    taken[n] = static_cast<uint32_t>(i);
    n += keys[i] > kth ? 1 : 0;
  }
  for (size_t i = 0; i < keys.size() && n < k; ++i) {
    taken[n] = static_cast<uint32_t>(i);
    n += keys[i] == kth ? 1 : 0;
  }
  // Descending key, then ascending id, as one ascending integer.
  std::vector<uint64_t> order(k);
  for (size_t j = 0; j < k; ++j)
    order[j] = static_cast<uint64_t>(~keys[taken[j]]) << 32 | static_cast<uint64_t>(taken[j]);
  std::sort(order.begin(), order.end());
  ids.resize(k);
  for (size_t j = 0; j < k; ++j) ids[j] = static_cast<uint32_t>(order[j]);
  return ids;
}

namespace {

// exp((l - max) / t) for the candidates, in candidate order.
std::vector<double> softmax_weights(const std::vector<uint32_t>& ids, std::span<const float> logits,
                                    double temperature) {
  double max_logit = -INFINITY;
  for (uint32_t id : ids) max_logit = std::max(max_logit, static_cast<double>(logits[id]));
  std::vector<double> w(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    w[i] = std::exp((static_cast<double>(logits[ids[i]]) - max_logit) / temperature);
  }
  return w;
}

// Keeps the shortest prefix (of candidates sorted by weight, descending) holding mass p.
void keep_top_p(std::vector<uint32_t>& ids, std::vector<double>& w, double p) {
  const double total = std::accumulate(w.begin(), w.end(), 0.0);
  double mass = 0.0;
  size_t keep = 0;
  while (keep < w.size()) {
    mass += w[keep];
    ++keep;
    if (mass >= p * total) break;
  }
  ids.resize(keep);
  w.resize(keep);
}

}  // namespace

void SamplingMode::validate() const {
  if (kind == Kind::Greedy) return;
  if (!(temperature > 0.0) || !std::isfinite(temperature)) {
    throw Error("sampling temperature must be positive and finite, got " +
                std::to_string(temperature));
  }
  if ((kind == Kind::TopK || kind == Kind::TopKThenTopP) && k == 0) {
    throw Error("top-k sampling needs k of at least 1");
  }
  if ((kind == Kind::TopP || kind == Kind::TopKThenTopP) && !(p > 0.0 && p <= 1.0)) {
    throw Error("top-p sampling needs p in (0, 1], got " + std::to_string(p));
  }
}

std::string SamplingMode::describe() const {
  const std::string t = " temperature " + std::to_string(temperature);
  switch (kind) {
    case Kind::Greedy:
      return "greedy";
    case Kind::Temperature:
      return "temperature" + t;
    case Kind::TopK:
      return "top-k " + std::to_string(k) + t;
    case Kind::TopP:
      return "top-p " + std::to_string(p) + t;
    case Kind::TopKThenTopP:
      return "top-k " + std::to_string(k) + " then top-p " + std::to_string(p) + t;
    case Kind::GumbelSoftmax:
      return "gumbel-softmax" + t;
  }
  return "unknown";
}

SplitMixXoshiro::SplitMixXoshiro(uint64_t seed) {
  uint64_t x = seed;
  for (auto& word : s_) word = splitmix64(x);
}

uint64_t SplitMixXoshiro::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double SplitMixXoshiro::uniform() {
  return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

TokenSampler::TokenSampler(uint64_t seed, SamplingMode mode) : mode_(mode), rng_(seed) {
  mode_.validate();
}

uint32_t TokenSampler::sample(const at::Tensor& logits) {
  if (logits.dim() != 1) {
    throw Error("sampler expects one-dimensional logits, got " + std::to_string(logits.dim()) +
                " dimensions");
  }
  // The library's conversion of a 2048-value bf16 row cost ~10 us, a fifth of a draw.
  if (logits.is_cpu() && logits.is_contiguous()) {
    const auto n = static_cast<size_t>(logits.numel());
    if (logits.scalar_type() == at::kFloat)
      return sample(std::span<const float>(logits.data_ptr<float>(), n));
    if (logits.scalar_type() == at::kBFloat16) {
      const c10::BFloat16* in = logits.data_ptr<c10::BFloat16>();
      std::vector<float> values(n);
      for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(in[i]);
      return sample(std::span<const float>(values));
    }
  }
  at::Tensor host = logits.to(at::kCPU, at::kFloat).contiguous();
  return sample(std::span<const float>(host.data_ptr<float>(), static_cast<size_t>(host.numel())));
}

uint32_t TokenSampler::sample(std::span<const float> logits) {
  if (logits.empty()) throw Error("cannot sample from empty logits");
  if (!all_finite(logits)) throw Error("cannot sample from non-finite logits");
  if (logits.size() > UINT32_MAX) throw Error("logits vector too long to sample from");

  switch (mode_.kind) {
    case SamplingMode::Kind::Greedy:
      return argmax(logits);
    case SamplingMode::Kind::GumbelSoftmax: {
      // Each uniform is taken strictly inside (0, 1) so both logarithms stay finite.
      size_t best = 0;
      double best_y = -INFINITY;
      for (size_t i = 0; i < logits.size(); ++i) {
        const double u = (static_cast<double>(rng_.next() >> 11) + 0.5) * 0x1.0p-53;
        const double y =
            static_cast<double>(logits[i]) - mode_.temperature * std::log(-std::log(u));
        if (y > best_y) {
          best_y = y;
          best = i;
        }
      }
      return static_cast<uint32_t>(best);
    }
    default:
      break;
  }

  const bool top_k =
      mode_.kind == SamplingMode::Kind::TopK || mode_.kind == SamplingMode::Kind::TopKThenTopP;
  const bool top_p =
      mode_.kind == SamplingMode::Kind::TopP || mode_.kind == SamplingMode::Kind::TopKThenTopP;
  std::vector<uint32_t> ids;
  if (top_k) {
    ids = top_k_candidates(logits, mode_.k);
  } else {
    ids.resize(logits.size());
    std::iota(ids.begin(), ids.end(), 0u);
    if (top_p) sort_by_logit(ids, logits);
  }
  std::vector<double> w = softmax_weights(ids, logits, mode_.temperature);
  if (top_p) keep_top_p(ids, w, mode_.p);
  return draw_from(std::move(w), ids);
}

uint32_t TokenSampler::draw_from(std::vector<double> weights, const std::vector<uint32_t>& ids) {
  const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  const double target = rng_.uniform() * total;
  double acc = 0.0;
  for (size_t i = 0; i < ids.size(); ++i) {
    acc += weights[i];
    if (target < acc) return ids[i];
  }
  // Rounding can leave target at the very top: the last candidate with weight takes it.
  for (size_t i = ids.size(); i-- > 0;) {
    if (weights[i] > 0.0) return ids[i];
  }
  return ids.front();
}

}  // namespace zorvi
