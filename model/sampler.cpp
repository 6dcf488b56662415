#include "model/sampler.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

#include "base/error.h"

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

}  // namespace

// The k-th largest logit is selected on a copy of the values, then one pass takes the ids above
// it and, of those equal to it, the lowest; only the k taken are sorted. A partial sort through
// the ids took ~45 us for 250 of 2048, eight times a step of the speech language model.
std::vector<uint32_t> top_k_candidates(std::span<const float> logits, size_t k) {
  std::vector<uint32_t> ids;
  if (k >= logits.size()) {
    ids.resize(logits.size());
    std::iota(ids.begin(), ids.end(), 0u);
    sort_by_logit(ids, logits);
    return ids;
  }
  if (k == 0) return ids;
  std::vector<float> values(logits.begin(), logits.end());
  const auto kth_at = values.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(values.begin(), kth_at, values.end(), std::greater<float>());
  const float kth = *kth_at;
  size_t above = 0;
  for (float l : logits) above += l > kth ? 1 : 0;
  size_t ties = k - above;
  std::vector<std::pair<float, uint32_t>> taken;
  taken.reserve(k);
  for (size_t i = 0; i < logits.size(); ++i) {
    const float l = logits[i];
    if (l > kth || (l == kth && ties > 0)) {
      if (!(l > kth)) --ties;
      taken.emplace_back(l, static_cast<uint32_t>(i));
    }
  }
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  ids.reserve(k);
  for (const auto& [logit, id] : taken) ids.push_back(id);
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
