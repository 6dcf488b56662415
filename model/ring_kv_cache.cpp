/*
 * Keeps the most recent capacity_ steps of keys and values for streaming attention, overwriting
 * the oldest slots in place. append writes both tensors at the same offset_, advances it modulo
 * capacity_ and adds the chunk length to current_, which counts steps since the last reset rather
 * than filled slots. positions works out from these two counters which stream step each slot will
 * hold, so it has to be called before the append it describes.
 */
#include "model/ring_kv_cache.h"

#include <cstring>

#include "base/error.h"
#include "model/weights.h"

namespace zorvi {

namespace {
constexpr int64_t kTimeDim = 2;
}

RingKvCache::RingKvCache(int64_t capacity) : capacity_(capacity) {
  if (capacity <= 0)
    throw Error("a key/value cache needs a positive context, got " + std::to_string(capacity));
}

RingKvCache::RingKvCache(const RingKvCache& other) : capacity_(other.capacity_) {}

RingKvCache& RingKvCache::operator=(const RingKvCache& other) {
  capacity_ = other.capacity_;
  // Dropping the tensors instead of clearing them leaves buffers that another cache shares
  // untouched.
  reset();
  return *this;
}

namespace {

// Whether copy_rows can write `chunk` into `storage`: both on the CPU with one dtype, the ring
// contiguous and the chunk's rows of contiguous values.
bool rows_copy_applies(const at::Tensor& storage, const at::Tensor& chunk) {
  // Equal dtypes are required because raw bytes are moved, where copy_ would convert. Only the
  // chunk's last stride is restricted, so a chunk with its heads and time dimensions transposed
  // still qualifies.
  return storage.is_cpu() && chunk.is_cpu() && storage.scalar_type() == chunk.scalar_type() &&
         storage.is_contiguous() && chunk.stride(3) == 1;
}

// storage[:, :, at + j] = chunk[:, :, first + j] for j < n, one row copy per (batch, head, step).
// The library's copy_ takes a few microseconds to set up for a single-step chunk, and a batch-1
// step writes two per layer: 0.3 to 0.8 ms of the mid-size language model's step.
void copy_rows(at::Tensor& storage, const at::Tensor& chunk, int64_t at, int64_t first, int64_t n) {
  const int64_t batch = chunk.size(0), heads = chunk.size(1), d = chunk.size(3);
  const int64_t cap = storage.size(kTimeDim);
  const auto es = static_cast<int64_t>(chunk.element_size());
  const auto row_bytes = static_cast<size_t>(d * es);
  char* dst = static_cast<char*>(storage.data_ptr());
  const char* src = static_cast<const char*>(chunk.data_ptr());
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t j = 0; j < n; ++j) {
        // Strides count elements, hence the factor es. The destination is indexed as a dense
        // array: with 2 heads and cap 4, b = 1, h = 1 and at + j = 3 give row (1 * 2 + 1) * 4 + 3
        // = 15.
        const char* from =
            src + (b * chunk.stride(0) + h * chunk.stride(1) + (first + j) * chunk.stride(2)) * es;
        std::memcpy(dst + (((b * heads + h) * cap) + at + j) * d * es, from, row_bytes);
      }
}

}  // namespace

void RingKvCache::write(at::Tensor& storage, const at::Tensor& chunk, int64_t at) {
  const int64_t cap = storage.size(kTimeDim), n = chunk.size(kTimeDim);
  // With cap 4, at 3 and n 2, one step goes to slot 3 and the other to slot 0. A single wrap is
  // enough because append only passes chunks shorter than the ring.
  const int64_t first = std::min(n, cap - at);
  if (rows_copy_applies(storage, chunk)) {
    copy_rows(storage, chunk, at, 0, first);
    if (first < n) copy_rows(storage, chunk, 0, first, n - first);
    return;
  }
  storage.narrow(kTimeDim, at, first).copy_(chunk.narrow(kTimeDim, 0, first));
  if (first < n)
    storage.narrow(kTimeDim, 0, n - first).copy_(chunk.narrow(kTimeDim, first, n - first));
}

std::pair<at::Tensor, at::Tensor> RingKvCache::append(const at::Tensor& k, const at::Tensor& v) {
  if (k.dim() != 4 || !k.sizes().equals(v.sizes()))
    throw Error(
        "key/value cache expects keys and values of one (batch, heads, time, head_dim) shape");
  const int64_t n = k.size(kTimeDim);
  // The first chunk fixes batch, heads, head_dim, dtype and device; a different batch size needs a
  // reset first.
  if (!k_) {
    auto shape = k.sizes().vec();
    shape[kTimeDim] = capacity_;
    k_ = at::zeros(shape, k.options());
    v_ = at::zeros(shape, v.options());
  }
  for (int64_t d : {0, 1, 3})
    if (k.size(d) != k_->size(d))
      throw Error("key/value cache holds shape " + shape_string(k_->sizes()) + ", cannot append " +
                  shape_string(k.sizes()));
  // The ring is refilled in stream order, so slot 0 holds the oldest step and is the next to be
  // overwritten.
  if (n >= capacity_) {
    k_->copy_(k.narrow(kTimeDim, n - capacity_, capacity_));
    v_->copy_(v.narrow(kTimeDim, n - capacity_, capacity_));
    offset_ = 0;
    current_ += n;
    return {k, v};
  }
  write(*k_, k, offset_);
  write(*v_, v, offset_);
  offset_ = (offset_ + n) % capacity_;
  current_ += n;
  // Until the ring is full offset_ equals current_, so the slots from 0 to len - 1 are exactly the
  // written ones. The results are views of the ring, and a later append changes their contents.
  if (current_ < static_cast<uint64_t>(capacity_)) {
    const auto len = static_cast<int64_t>(current_);
    return {k_->narrow(kTimeDim, 0, len), v_->narrow(kTimeDim, 0, len)};
  }
  return {*k_, *v_};
}

std::vector<uint64_t> RingKvCache::positions(int64_t t) const {
  std::vector<uint64_t> out;
  const uint64_t L = current_;
  const auto C = static_cast<uint64_t>(capacity_);
  if (t < 0) return out;
  const auto tt = static_cast<uint64_t>(t);
  if (tt >= C) {
    for (uint64_t i = 0; i < tt; ++i) out.push_back(L + i);
    return out;
  }
  const uint64_t n = std::min(C, L + tt);
  // u is the slot after the newest step: slots below it belong to the current lap, the others to
  // the lap before, C steps earlier. With C = 4, L = 5, offset_ 1 and t = 1, u is 2 and the slots
  // hold positions 4, 5, 2, 3.
  const uint64_t u = (static_cast<uint64_t>(offset_) + tt) % C;
  for (uint64_t i = 0; i < n; ++i) out.push_back(i < u ? L + tt - u + i : L + tt - u + i - C);
  return out;
}

void RingKvCache::reset() {
  current_ = 0;
  offset_ = 0;
  k_.reset();
  v_.reset();
}

// Copies tensor handles, not their data. The counters are separate afterwards, so an append on one
// cache does not advance the other.
void RingKvCache::share_from(const RingKvCache& other) {
  capacity_ = other.capacity_;
  current_ = other.current_;
  offset_ = other.offset_;
  k_ = other.k_;
  v_ = other.v_;
}

}  // namespace zorvi
