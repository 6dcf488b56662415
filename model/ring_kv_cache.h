#pragma once
// The streaming transformer's key/value cache: a ring of `capacity` time steps per layer over
// (batch, heads, time, head_dim) tensors. Storage is created on the first append and written in
// place afterwards; a step of t < capacity frames costs one copy of those t frames.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zorvi {

class RingKvCache {
 public:
  explicit RingKvCache(int64_t capacity);
  // A copy is an empty cache of the same capacity: stream state is never shared by copying
  // (`share_from` is the deliberate way to hand a state over).
  RingKvCache(const RingKvCache& other);
  RingKvCache& operator=(const RingKvCache& other);
  RingKvCache(RingKvCache&&) = default;
  RingKvCache& operator=(RingKvCache&&) = default;

  // Appends t steps and returns the keys and values attention sees: the chunk itself when
  // t >= capacity (the ring keeps its last `capacity` steps), else the first `current` slots
  // while filling, then the whole ring in slot order.
  std::pair<at::Tensor, at::Tensor> append(const at::Tensor& k, const at::Tensor& v);

  // Stream positions of the entries attention will see after the next t steps are appended, in
  // the order `append` returns them.
  std::vector<uint64_t> positions(int64_t t) const;

  uint64_t current() const { return current_; }
  int64_t offset() const { return offset_; }
  int64_t capacity() const { return capacity_; }
  void reset();
  // Takes over the other cache's buffers and counters; later appends by either write the same
  // buffers.
  void share_from(const RingKvCache& other);

 private:
  static void write(at::Tensor& storage, const at::Tensor& chunk, int64_t at);

  int64_t capacity_;
  uint64_t current_ = 0;
  int64_t offset_ = 0;
  std::optional<at::Tensor> k_;
  std::optional<at::Tensor> v_;
};

}  // namespace zorvi
