#pragma once
// Work handed out in chunks as the intra-op threads come free. A static split waits at its end
// for the slowest thread, and on a shared machine one thread is often slowed by other work: the
// batch-64 speech-to-text step's threads spent about a third of their time in that wait. Both
// splits here run on the process's kernel pool (kernel_pool.h).

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "model/kernel_pool.h"

namespace zorvi::kernels {

// Whether a kernel called here must run on the calling thread alone: inside a pool task, or
// inside a region of libtorch's own.
inline bool kernel_runs_alone() {
  return in_kernel_task() || at::in_parallel_region();
}

// f(a, b) over [begin, end) split evenly into as many ranges as the thread's team (none shorter
// than `grain` but the last), as ATen's parallel_for splits it.
template <class F>
void parallel_for(int64_t begin, int64_t end, int64_t grain, const F& f) {
  if (begin >= end) return;
  const int64_t range = end - begin;
  grain = std::max<int64_t>(1, grain);
  const int64_t tasks = range < grain || kernel_runs_alone()
                            ? 1
                            : std::min<int64_t>(kernel_team_size(), (range + grain - 1) / grain);
  if (tasks <= 1) {
    f(begin, end);
    return;
  }
  const int64_t size = (range + tasks - 1) / tasks;
  run_kernel_tasks(tasks, [&](int64_t task) {
    const int64_t a = begin + task * size;
    if (a < end) f(a, std::min(end, a + size));
  });
}

// How many items a chunk takes: at most `grain`, and, as the chunks shrink, at least `least`.
struct ChunkSizes {
  int64_t grain = 1;
  int64_t least = 1;
};

// f(a, b) over [0, count) in order-independent chunks of at most `grain` items: each item is
// done once, by one thread. Chunks shrink with the work left, down to `least` items (one unless
// given), so the threads end within about a chunk of each other: with a fixed quarter of a
// thread's share per chunk, the batch-64 step's products left threads waiting a tenth of their
// time on the last chunks.
template <class F>
void parallel_chunks(int64_t count, ChunkSizes sizes, const F& f) {
  if (count <= 0) return;
  const int64_t grain = std::max<int64_t>(1, sizes.grain);
  const int64_t least = std::clamp<int64_t>(sizes.least, 1, grain);
  const int64_t workers = std::min<int64_t>(kernel_team_size(), (count + grain - 1) / grain);
  if (workers <= 1 || kernel_runs_alone()) {
    f(int64_t{0}, count);
    return;
  }
  std::atomic<int64_t> next{0};
  run_kernel_tasks(workers, [&](int64_t) {
    int64_t a = next.load(std::memory_order_relaxed);
    while (a < count) {
      const int64_t size = std::clamp<int64_t>((count - a) / (2 * workers), least, grain);
      if (!next.compare_exchange_weak(a, a + size, std::memory_order_relaxed)) continue;
      f(a, std::min(count, a + size));
      a = next.load(std::memory_order_relaxed);
    }
  });
}

template <class F>
void parallel_chunks(int64_t count, int64_t grain, const F& f) {
  parallel_chunks(count, ChunkSizes{grain, 1}, f);
}

// The grain for parallel_chunks over `count` items of `item_bytes` each that are streamed from
// memory: every intra-op thread takes part once each has at least kMinShareBytes, and no chunk is
// larger than kMaxChunkBytes. A fixed 256 KB grain left a 512 KB bf16 weight on 2 threads of 12
// (the depth transformer's products ran on 2 to 8 threads at 12, bf16 no faster than at 4).
inline constexpr int64_t kMinShareBytes = int64_t{64} << 10;
// A chunk that streams this much (~15 us on one core) keeps waking the intra-op threads a small
// part of the work; on a busy machine a wake-up costs far more than on an idle one (mid-size
// step, 4 threads, load ~40: 64 KB chunks took several times longer). The tiled products use it
// as their grain too.
inline constexpr int64_t kMaxChunkBytes = int64_t{256} << 10;
inline int64_t streaming_grain(int64_t count, int64_t item_bytes) {
  item_bytes = std::max<int64_t>(1, item_bytes);
  const int64_t threads = kernel_team_size();
  const int64_t least = (kMinShareBytes + item_bytes - 1) / item_bytes;
  const int64_t most = std::max<int64_t>(1, kMaxChunkBytes / item_bytes);
  const int64_t share = (count + threads - 1) / threads;
  return std::max<int64_t>(1, std::min(most, std::max(least, share)));
}

// Where the chunks of a streamed read stop shrinking. Every chunk is a claim on one counter that
// all the threads share; claims of a single 1 KB row (a 512-wide bf16 weight) came faster than
// the cache line could move between the cores, and the mid-size batch-1 step of the language
// model ran 15 to 30% faster once no chunk read less than 32 KB. The read probes of the
// benchmarks, which read the way the kernels do, sped up as much.
inline constexpr int64_t kMinChunkBytes = int64_t{32} << 10;
inline ChunkSizes streaming_chunks(int64_t count, int64_t item_bytes) {
  item_bytes = std::max<int64_t>(1, item_bytes);
  return {streaming_grain(count, item_bytes), (kMinChunkBytes + item_bytes - 1) / item_bytes};
}

}  // namespace zorvi::kernels
