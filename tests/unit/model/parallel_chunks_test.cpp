#include "model/parallel_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "model/kernel_pool.h"

namespace zorvi::kernels {
namespace {

struct ChunkCase {
  int threads;
  int64_t count;
  int64_t grain;
  int64_t least;  // as given; the chunks see it clamped to [1, grain]
};

// Every item once, every chunk within [least, grain] (the last one up to the end can be
// shorter), and the chunks that start where the shrinking share has reached `least` exactly that
// long: where the threads' ends meet, none waits for more than one such chunk.
TEST(ParallelChunks, CoversEachItemOnceInChunksThatShrinkToTheLeast) {
  const int before = zorvi::kernels::kernel_threads();
  for (const ChunkCase c :
       {ChunkCase{1, 100, 7, 1}, ChunkCase{4, 1, 1, 1}, ChunkCase{4, 7, 1, 1},
        ChunkCase{4, 1000, 10, 1}, ChunkCase{12, 171, 3, 1}, ChunkCase{12, 100003, 64, 1},
        ChunkCase{12, 513, 1 << 20, 1}, ChunkCase{12, 512, 64, 32}, ChunkCase{12, 100003, 64, 7},
        ChunkCase{4, 1000, 10, 50}, ChunkCase{3, 10, 4, 0}}) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", count " + std::to_string(c.count) +
                 ", grain " + std::to_string(c.grain) + ", least " + std::to_string(c.least));
    zorvi::kernels::set_kernel_threads(c.threads);
    std::vector<int> done(static_cast<size_t>(c.count), 0);
    std::vector<std::pair<int64_t, int64_t>> chunks;
    std::mutex mu;
    parallel_chunks(c.count, ChunkSizes{c.grain, c.least}, [&](int64_t a, int64_t b) {
      for (int64_t i = a; i < b; ++i) ++done[static_cast<size_t>(i)];
      std::lock_guard<std::mutex> lock(mu);
      chunks.emplace_back(a, b);
    });
    EXPECT_TRUE(std::all_of(done.begin(), done.end(), [](int n) { return n == 1; }));
    const int64_t workers = std::min<int64_t>(c.threads, (c.count + c.grain - 1) / c.grain);
    const int64_t least = std::clamp<int64_t>(c.least, 1, c.grain);
    for (const auto& [a, b] : chunks) {
      if (workers <= 1) {
        EXPECT_EQ(b - a, c.count);  // one call on the calling thread
        continue;
      }
      EXPECT_LE(b - a, c.grain);
      if (b < c.count) {
        EXPECT_GE(b - a, least) << "chunk at " << a;
      }
      if (c.count - a < 2 * workers * least) {
        EXPECT_EQ(b - a, std::min(least, c.count - a)) << "chunk at " << a;
      }
    }
  }
  zorvi::kernels::set_kernel_threads(before);
}

struct GrainCase {
  int threads;
  int64_t count;
  int64_t item_bytes;
  int64_t workers;  // threads that take part
  int64_t grain;
  int64_t least;
};

// A streamed read takes every thread once each share is 64 KB or more, fewer below (one for a
// small read), and chunks of 32 KB to 256 KB: a 512 KB bf16 weight of 1 KB rows runs on 8
// threads of 12, not on 2, in chunks of no fewer than 32 rows.
TEST(ParallelChunks, StreamingChunksShareReadsOverTheThreads) {
  const int before = zorvi::kernels::kernel_threads();
  for (const GrainCase c : {
           GrainCase{12, 512, 1024, 8, 64, 32},     // 512 KB: shares of 64 KB
           GrainCase{12, 3072, 2048, 12, 128, 16},  // 6 MB: chunks of 256 KB
           GrainCase{4, 512, 1024, 4, 128, 32},     // 512 KB on 4: 128 KB each
           GrainCase{12, 16, 12800, 3, 6, 3},       // 16 heads of 12.8 KB: 3 shares of 6
           GrainCase{12, 16, 196608, 12, 1, 1},     // heads larger than a chunk: one at a time
           GrainCase{12, 30, 1024, 1, 64, 32},      // 30 KB stays on the calling thread
           GrainCase{1, 100000, 4096, 1, 64, 8},    // one thread
           GrainCase{12, 1, int64_t{1} << 30, 1, 1, 1},
       }) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", count " + std::to_string(c.count) +
                 ", bytes " + std::to_string(c.item_bytes));
    zorvi::kernels::set_kernel_threads(c.threads);
    const ChunkSizes sizes = streaming_chunks(c.count, c.item_bytes);
    const int64_t grain = sizes.grain;
    EXPECT_EQ(grain, c.grain);
    EXPECT_EQ(sizes.least, c.least);
    EXPECT_EQ(std::min<int64_t>(c.threads, (c.count + grain - 1) / grain), c.workers);
  }
  zorvi::kernels::set_kernel_threads(before);
}

}  // namespace
}  // namespace zorvi::kernels
