#pragma once
// Rotary position embedding over interleaved pairs: components (2i, 2i+1) of every head vector
// are rotated by position × inv_freq[i]. Tables are computed once per forward pass and shared by
// all layers; the rotation itself always runs in f32.

#include <ATen/ATen.h>

#include <cstdint>

namespace zorvi {

// (cos, sin) for the positions of one forward pass: (time, h) for rank-1 positions, (batch, time,
// h) for rank-2 positions, h = ceil(head_dim / 2).
struct RotaryTables {
  at::Tensor cos;
  at::Tensor sin;

  // x: (batch, heads, time, head_dim), rows of head_dim contiguous; same shape and dtype out,
  // contiguous.
  at::Tensor apply(const at::Tensor& x) const;

  // Whether rotate_row covers x: the tables' shape fits it (apply says how not), x is f32 or
  // bf16 with rows of head_dim contiguous, and all is on the CPU.
  bool rotates_rows_of(const at::Tensor& x) const;
  // Row j of slot `slot` rotated into `to` (head_dim values, not overlapping `row`): each pair
  // (x0, x1) becomes (x0·c − x1·s, x0·s + x1·c) in f32, rounded once to T (float or BFloat16).
  template <typename T>
  void rotate_row(const T* row, T* to, int64_t slot, int64_t j) const;
};

class RotaryEmbedding {
 public:
  RotaryEmbedding(int64_t head_dim, uint64_t max_period, at::Device device);

  // Positions: absolute stream positions, rank 1 (time) or rank 2 (batch, time), any type.
  RotaryTables tables(const at::Tensor& positions) const;
  const at::Tensor& inv_freq() const { return inv_freq_; }  // (1, ceil(head_dim / 2)), f32

 private:
  at::Tensor inv_freq_;
};

}  // namespace zorvi
