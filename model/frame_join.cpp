/*
 * Joins two tensors along the last dimension by copying rows in parallel when both are matching
 * CPU tensors, and hands every other pair to at::cat.
 */
#include "model/frame_join.h"
#include "model/parallel_chunks.h"

#include <algorithm>
#include <cstring>

namespace zorvi {

namespace {

// Rows of at least this many bytes in all per task, so waking the threads pays for itself.
constexpr int64_t kGrainBytes = int64_t{256} << 10;

bool joinable_on_cpu(const at::Tensor& head, const at::Tensor& tail) {
  if (!head.is_cpu() || !tail.is_cpu() || head.scalar_type() != tail.scalar_type()) return false;
  if (head.dim() < 1 || head.dim() != tail.dim()) return false;
  for (int64_t d = 0; d + 1 < head.dim(); ++d)
    if (head.size(d) != tail.size(d)) return false;
  return true;
}

}  // namespace

at::Tensor join_frames(const at::Tensor& head, const at::Tensor& tail) {
  if (!joinable_on_cpu(head, tail)) return at::cat({head, tail}, -1);
  // The offsets below assume densely packed rows; contiguous() copies only a tensor that isn't
  // already so.
  const at::Tensor a = head.contiguous(), b = tail.contiguous();
  auto shape = a.sizes().vec();
  const int64_t na = a.size(-1), nb = b.size(-1);
  shape.back() = na + nb;
  at::Tensor out = at::empty(shape, a.options());
  // Leaving here also keeps the next line from dividing by zero when na + nb is 0.
  if (out.numel() == 0) return out;
  const int64_t rows = out.numel() / (na + nb);
  const auto es = static_cast<int64_t>(a.element_size());
  const auto* from_a = static_cast<const char*>(a.data_ptr());
  const auto* from_b = static_cast<const char*>(b.data_ptr());
  auto* to = static_cast<char*>(out.data_ptr());
  const int64_t row_bytes = (na + nb) * es;
  // Rows of 64 KiB give a grain of 4; rows above 256 KiB would divide to 0, hence the floor of 1.
  kernels::parallel_for(
      0, rows, std::max<int64_t>(1, kGrainBytes / std::max<int64_t>(1, row_bytes)),
      [&](int64_t first, int64_t end) {
        for (int64_t r = first; r < end; ++r) {
          // With na = 2, nb = 3, es = 4, row 1 takes head bytes 8-15 to 20-27, then tail bytes
          // 12-23 to 28-39.
          std::memcpy(to + r * row_bytes, from_a + r * na * es, na * es);
          std::memcpy(to + r * row_bytes + na * es, from_b + r * nb * es, nb * es);
        }
      });
  return out;
}

}  // namespace zorvi
