#pragma once
// Joining two signals along time (the last dimension): a streaming layer puts the frames it
// carried in front of each step's input.

#include <ATen/ATen.h>

namespace zorvi {

// at::cat({head, tail}, -1) for tensors that agree in every other dimension. On the CPU the
// rows are copied by all the pool's threads: the library's cat ran them on one here (the codec's
// 31 MB at batch 64 took 6.8 ms on 12 threads).
at::Tensor join_frames(const at::Tensor& head, const at::Tensor& tail);

}  // namespace zorvi
