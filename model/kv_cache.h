#pragma once
// Per-slot key/value state of the batched transformer. Slots do not move in step: in a given
// step some deliver a frame and others do not, and a slot handed to a new user restarts at
// position 0 while its neighbours carry on. Cached data is never moved: every slot owns a ring
// of `context` entries in buffers allocated once, and the mask hides whatever an entry holds
// that the slot's current stream did not write.

#include <ATen/ATen.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "model/rotary.h"

namespace zorvi {

// What every layer uses in one step: where each slot's frames go and what each query may see.
struct BatchedKvStep {
  at::Tensor indices;  // (slots, t) int64: ring entry receiving frame j of slot b
  at::Tensor mask;  // additive, model dtype: (slots, 1, t, context) when t < context, else (t, t)
  int64_t t = 0;
  // Leading entries of the keys that attention needs to read (of the mask's last dimension): a
  // slot's stream fills its ring from entry 0, so past the largest position of any slot the
  // entries are hidden from every active slot. `context` once a ring is full; t when t >= context.
  int64_t span = 0;
};

// One layer's buffers: keys and values of every slot, (batch, heads, context, head_dim).
class BatchedKvCache {
 public:
  BatchedKvCache(at::Tensor k, at::Tensor v, int64_t context);
  // A copy gets its own zeroed buffers: the buffers are written in place, so sharing them
  // would let one owner's stream write into another's.
  BatchedKvCache(const BatchedKvCache& other);
  BatchedKvCache& operator=(const BatchedKvCache& other);
  BatchedKvCache(BatchedKvCache&&) = default;
  BatchedKvCache& operator=(BatchedKvCache&&) = default;

  // Writes the step's keys and values (slots, heads, t, head_dim) at the step's indices and
  // returns what attention spans: the whole rings, or the chunk itself when t >= context (its
  // last `context` frames are still written, so the ring matches the positions the indexer
  // records).
  // With `rotate`, the keys are written rotated by its tables (RotaryTables::apply), as they
  // are copied in where it can: one pass for both rings instead of four.
  std::pair<at::Tensor, at::Tensor> append(const at::Tensor& k, const at::Tensor& v,
                                           const at::Tensor& indices,
                                           const RotaryTables* rotate = nullptr);

  const at::Tensor& keys() const { return k_; }
  const at::Tensor& values() const { return v_; }

 private:
  at::Tensor k_;
  at::Tensor v_;
  int64_t context_;
};

class BatchedKvIndexer {
 public:
  BatchedKvIndexer(int64_t batch_size, int64_t context, at::ScalarType dtype, at::Device device);
  // A copy starts every slot at position 0 (its own streams).
  BatchedKvIndexer(const BatchedKvIndexer& other);
  BatchedKvIndexer& operator=(const BatchedKvIndexer& other);
  BatchedKvIndexer(BatchedKvIndexer&&) = default;
  BatchedKvIndexer& operator=(BatchedKvIndexer&&) = default;

  int64_t batch_size() const { return static_cast<int64_t>(positions_.size()); }
  int64_t context() const { return context_; }
  BatchedKvCache new_cache(int64_t heads, int64_t head_dim) const;

  // Moves the active slots by t frames and returns the step's indices and mask. Needs one flag
  // per slot and t >= 1; the mask and indices are built on the host and uploaded once.
  BatchedKvStep advance(int64_t t, const std::vector<bool>& flags);

  void reset_state();
  void reset_batch_idx(int64_t batch_idx);

  const std::vector<uint64_t>& positions() const { return positions_; }
  const std::vector<uint64_t>& write_indices() const { return write_indices_; }

 private:
  std::vector<uint64_t> positions_;
  std::vector<uint64_t> write_indices_;
  int64_t context_;
  at::ScalarType dtype_;
  at::Device device_;
};

}  // namespace zorvi
