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
