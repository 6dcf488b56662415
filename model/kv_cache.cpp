#include "model/kv_cache.h"

#include <c10/util/BFloat16.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "base/error.h"
#include "model/weights.h"
#include "model/parallel_chunks.h"

namespace zorvi {

namespace {
constexpr int64_t kTimeDim = 2;
}

BatchedKvCache::BatchedKvCache(at::Tensor k, at::Tensor v, int64_t context)
    : k_(std::move(k)), v_(std::move(v)), context_(context) {}

BatchedKvCache::BatchedKvCache(const BatchedKvCache& other)
    : k_(at::zeros_like(other.k_)), v_(at::zeros_like(other.v_)), context_(other.context_) {}

BatchedKvCache& BatchedKvCache::operator=(const BatchedKvCache& other) {
  if (this != &other) *this = BatchedKvCache(other);
  return *this;
}

namespace {

// One ring and the rows a step writes into it (slots, heads, n, head_dim), rows of head_dim
// contiguous, with the tables that rotate them on the way or none.
struct RingWrite {
  at::Tensor& ring;
  at::Tensor rows;
  const RotaryTables* rotate = nullptr;
};

bool fits_ring(const RingWrite& w) {
  return w.ring.is_cpu() && w.rows.is_cpu() && w.ring.is_contiguous() &&
         w.ring.scalar_type() == w.rows.scalar_type() &&
         (w.rotate == nullptr || w.rotate->rotates_rows_of(w.rows));
}

// Slots [first, end) of one write: rows copied as bytes, or rotated as T.
template <typename T>
void write_rows(const RingWrite& w, const int64_t* at_index, int64_t first, int64_t end) {
  const at::Tensor& src = w.rows;
  const int64_t heads = src.size(1), n = src.size(2), d = src.size(3);
  const int64_t context = w.ring.size(2);
  const auto es = static_cast<int64_t>(src.element_size());
  const auto* from = static_cast<const char*>(src.data_ptr());
  auto* dst = static_cast<char*>(w.ring.data_ptr());
  for (int64_t b = first; b < end; ++b)
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t j = 0; j < n; ++j) {
        const char* row = from + (b * src.stride(0) + h * src.stride(1) + j * src.stride(2)) * es;
        char* to = dst + ((b * heads + h) * context + at_index[b * n + j]) * d * es;
        if (w.rotate != nullptr)
          w.rotate->rotate_row(reinterpret_cast<const T*>(row), reinterpret_cast<T*>(to), b, j);
        else
          std::memcpy(to, row, static_cast<size_t>(d * es));
      }
}

// ring[b, h, indices[b, j]] = rows[b, h, j] for every write, slot by slot in one parallel
// region, one row copy (or rotation) each: on the CPU the library's scatter takes an index per
// element (0.45 ms a layer for the mid-size model's 64 slots, against tens of microseconds
// here), and rotating the keys apart, then copying keys and values one ring at a time, took
// four passes where one does. False where it does not apply.
bool write_rows_on_cpu(std::initializer_list<RingWrite> writes, const at::Tensor& indices) {
  if (!indices.is_cpu() || indices.scalar_type() != at::kLong) return false;
  for (const auto& w : writes) {
    if (!fits_ring(w)) return false;
  }
  const at::Tensor idx = indices.contiguous();
  const int64_t* at_index = idx.data_ptr<int64_t>();
  const at::Tensor& first_rows = writes.begin()->rows;
  const int64_t slots = first_rows.size(0), n = first_rows.size(2);
  const int64_t context = writes.begin()->ring.size(kTimeDim);
  for (int64_t i = 0; i < slots * n; ++i)
    if (at_index[i] < 0 || at_index[i] >= context)
      throw Error("key/value ring index " + std::to_string(at_index[i]) + " outside a ring of " +
                  std::to_string(context));
  // Slots in parallel: each row lands in its own place in a ring far larger than the caches.
  kernels::parallel_for(0, slots, 4, [&](int64_t first, int64_t end) {
    for (const auto& w : writes) {
      // Rotated rows are f32 or bf16 (fits_ring); the others are copied whatever their type.
      if (w.rows.scalar_type() == at::kBFloat16)
        write_rows<c10::BFloat16>(w, at_index, first, end);
      else
        write_rows<float>(w, at_index, first, end);
    }
  });
  return true;
}

}  // namespace

// Cost: one copy of slots × heads × t × head_dim elements per buffer; no allocation of the
// rings, which keep their size for the cache's whole life.
std::pair<at::Tensor, at::Tensor> BatchedKvCache::append(const at::Tensor& k, const at::Tensor& v,
                                                         const at::Tensor& indices,
                                                         const RotaryTables* rotate) {
  if (k.dim() != 4 || !k.sizes().equals(v.sizes()) || k.size(0) != k_.size(0) ||
      k.size(1) != k_.size(1) || k.size(3) != k_.size(3))
    throw Error("batched key/value cache of shape " + shape_string(k_.sizes()) +
                " cannot take keys of shape " + shape_string(k.sizes()));
  const int64_t t = k.size(kTimeDim);
  const int64_t written = std::min(t, context_);
  // A chunk longer than the ring is what attention reads, rotated whole.
  if (rotate != nullptr && t >= context_) return append(rotate->apply(k), v, indices);
  const auto rows = [&](const at::Tensor& x) {
    const at::Tensor part = x.narrow(kTimeDim, t - written, written);
    return part.stride(3) == 1 ? part : part.contiguous();
  };
  auto ks = rows(k), vs = rows(v);
  const at::Tensor written_at = indices.narrow(1, t - written, written);
  if (!write_rows_on_cpu({{k_, ks, rotate}, {v_, vs}}, written_at)) {
    if (rotate != nullptr) ks = rotate->apply(ks);
    auto idx = written_at.view({k.size(0), 1, written, 1})
                   .expand({k.size(0), k.size(1), written, k.size(3)})
                   .contiguous();
    k_.scatter_(kTimeDim, idx, ks);
    v_.scatter_(kTimeDim, idx, vs);
  }
  if (t >= context_) return {k, v};
  return {k_, v_};
}

BatchedKvIndexer::BatchedKvIndexer(int64_t batch_size, int64_t context, at::ScalarType dtype,
                                   at::Device device)
    : positions_(static_cast<size_t>(batch_size), 0),
      write_indices_(static_cast<size_t>(batch_size), 0),
      context_(context),
      dtype_(dtype),
      device_(device) {
  if (batch_size < 0) throw Error("negative batch size " + std::to_string(batch_size));
  if (context <= 0)
    throw Error("a key/value cache needs a positive context, got " + std::to_string(context));
}

BatchedKvIndexer::BatchedKvIndexer(const BatchedKvIndexer& other)
    : positions_(other.positions_.size(), 0),
      write_indices_(other.write_indices_.size(), 0),
      context_(other.context_),
      dtype_(other.dtype_),
      device_(other.device_) {}

BatchedKvIndexer& BatchedKvIndexer::operator=(const BatchedKvIndexer& other) {
  if (this != &other) *this = BatchedKvIndexer(other);
  return *this;
}

BatchedKvCache BatchedKvIndexer::new_cache(int64_t heads, int64_t head_dim) const {
  auto opts = at::TensorOptions().dtype(dtype_).device(device_);
  return BatchedKvCache(at::zeros({batch_size(), heads, context_, head_dim}, opts),
                        at::zeros({batch_size(), heads, context_, head_dim}, opts), context_);
}

BatchedKvStep BatchedKvIndexer::advance(int64_t t, const std::vector<bool>& flags) {
  if (t <= 0) throw Error("a batched step needs at least one frame, got " + std::to_string(t));
  if (static_cast<int64_t>(flags.size()) != batch_size())
    throw Error("a batched step needs one flag per slot: got " + std::to_string(flags.size()) +
                " for " + std::to_string(batch_size()) + " slots");
  const int64_t slots = batch_size(), C = context_;
  const float blocked = -std::numeric_limits<float>::infinity();
  const auto ut = static_cast<uint64_t>(t);
  const auto uc = static_cast<uint64_t>(C);

  // The mask first: a failure here must leave the counters alone when t >= context.
  at::Tensor mask;
  if (t >= C) {
    mask = at::empty({t, t}, at::TensorOptions().dtype(at::kFloat));
    float* m = mask.data_ptr<float>();
    for (int64_t i = 0; i < t; ++i)
      for (int64_t j = 0; j < t; ++j) *m++ = (j <= i && i - j <= C) ? 0.0f : blocked;
    mask = mask.to(device_, dtype_);
  }

  auto indices = at::empty({slots, t}, at::TensorOptions().dtype(at::kLong));
  int64_t* idx = indices.data_ptr<int64_t>();
  at::Tensor rows;
  float* r = nullptr;
  if (t < C) {
    rows = at::empty({slots, 1, t, C}, at::TensorOptions().dtype(at::kFloat));
    r = rows.data_ptr<float>();
  }
  constexpr uint64_t kUnwritten = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> occupancy(uc);
  for (int64_t b = 0; b < slots; ++b) {
    auto& pos = positions_[b];
    auto& w = write_indices_[b];
    if (!flags[b]) {
      for (int64_t j = 0; j < t; ++j) *idx++ = static_cast<int64_t>(w);
      if (r) r = std::fill_n(r, t * C, 0.0f);
      continue;
    }
    const uint64_t p = pos;
    if (r) {
      for (uint64_t i = 0; i < uc; ++i) {
        if (p < uc)
          occupancy[i] = i < p ? i : kUnwritten;
        else
          occupancy[i] = i < w ? p - w + i : p - w + i - uc;
      }
    }
    for (uint64_t j = 0; j < ut; ++j) {
      if (r) occupancy[w] = p + j;
      *idx++ = static_cast<int64_t>(w);
      ++pos;
      if (++w == uc) w = 0;
    }
    if (r)
      for (uint64_t j = 0; j < ut; ++j)
        for (uint64_t i = 0; i < uc; ++i) *r++ = occupancy[i] <= p + j ? 0.0f : blocked;
  }
  if (t < C) mask = rows.to(device_, dtype_);
  int64_t span = t;
  if (t < C) {
    uint64_t longest = 0;
    for (uint64_t p : positions_) longest = std::max(longest, p);
    span = static_cast<int64_t>(std::min(longest, uc));
  }
  return {indices.to(device_), mask, t, span};
}

void BatchedKvIndexer::reset_state() {
  std::fill(positions_.begin(), positions_.end(), 0);
  std::fill(write_indices_.begin(), write_indices_.end(), 0);
}

void BatchedKvIndexer::reset_batch_idx(int64_t batch_idx) {
  if (batch_idx < 0 || batch_idx >= batch_size())
    throw Error("batch_idx " + std::to_string(batch_idx) + " is out of bounds for last_reset_pos");
  positions_[static_cast<size_t>(batch_idx)] = 0;
  write_indices_[static_cast<size_t>(batch_idx)] = 0;
}

}  // namespace zorvi
