#include "model/kv_cache.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/error.h"

namespace zorvi {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> mask_row(const BatchedKvStep& step, int64_t slot, int64_t j) {
  auto row = step.mask[slot][0][j];
  std::vector<float> out;
  for (int64_t i = 0; i < row.size(0); ++i) out.push_back(row[i].item<float>());
  return out;
}

std::vector<int64_t> index_row(const BatchedKvStep& step, int64_t slot) {
  std::vector<int64_t> out;
  for (int64_t j = 0; j < step.indices.size(1); ++j)
    out.push_back(step.indices[slot][j].item<int64_t>());
  return out;
}

// Puts one slot at (position, write index) by stepping it alone.
void walk(BatchedKvIndexer& ix, int64_t slot, int64_t frames) {
  std::vector<bool> flags(static_cast<size_t>(ix.batch_size()), false);
  flags[static_cast<size_t>(slot)] = true;
  for (int64_t i = 0; i < frames; ++i) ix.advance(1, flags);
}

TEST(BatchedKvIndexerTest, WorkedExamples) {
  struct Case {
    const char* what;
    int64_t context, position, t;
    bool active;
    std::vector<int64_t> indices;
    std::vector<std::vector<float>> rows;
    uint64_t position_after, entry_after;
  };
  const float I = -kInf;
  const Case cases[] = {
      {"fresh slot", 8, 0, 1, true, {0}, {{0, I, I, I, I, I, I, I}}, 1, 1},
      {"two frames",
       8,
       5,
       2,
       true,
       {5, 6},
       {{0, 0, 0, 0, 0, 0, I, I}, {0, 0, 0, 0, 0, 0, 0, I}},
       7,
       7},
      {"wrapped ring", 4, 5, 1, true, {1}, {{0, 0, 0, 0}}, 6, 2},
      {"wrapped ring, two frames", 4, 5, 2, true, {1, 2}, {{0, 0, I, 0}, {0, 0, 0, 0}}, 7, 3},
      {"inactive",
       8,
       3,
       2,
       false,
       {3, 3},
       {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
       3,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BatchedKvIndexer ix(1, c.context, at::kFloat, at::kCPU);
    walk(ix, 0, c.position);
    auto step = ix.advance(c.t, {c.active});
    EXPECT_EQ(index_row(step, 0), c.indices);
    for (size_t j = 0; j < c.rows.size(); ++j)
      EXPECT_EQ(mask_row(step, 0, static_cast<int64_t>(j)), c.rows[j]) << j;
    EXPECT_EQ(ix.positions()[0], c.position_after);
    EXPECT_EQ(ix.write_indices()[0], c.entry_after);
  }
}

TEST(BatchedKvIndexerTest, ResetSlotSeesOnlyItsNewEntry) {
  BatchedKvIndexer ix(2, 8, at::kFloat, at::kCPU);
  for (int i = 0; i < 10; ++i) ix.advance(1, {true, true});
  ix.reset_batch_idx(1);
  auto step = ix.advance(1, {true, true});
  EXPECT_EQ(mask_row(step, 0, 0), std::vector<float>(8, 0.0f));
  EXPECT_EQ(mask_row(step, 1, 0),
            (std::vector<float>{0, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf}));
  try {
    ix.reset_batch_idx(2);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "batch_idx 2 is out of bounds for last_reset_pos");
  }
  EXPECT_EQ(ix.positions(), (std::vector<uint64_t>{11, 1}));
  EXPECT_THROW(ix.advance(1, {true}), Error);  // one flag per slot
  EXPECT_THROW(ix.advance(0, {true, true}), Error);
  EXPECT_EQ(ix.positions(), (std::vector<uint64_t>{11, 1}));
  ix.reset_state();
  EXPECT_EQ(ix.positions(), (std::vector<uint64_t>{0, 0}));
}

// The leading ring entries attention reads: up to the longest stream of any slot, the whole
// ring once one is full, the chunk itself when it outgrows the ring.
TEST(BatchedKvIndexerTest, SpanFollowsTheLongestStream) {
  struct Step {
    const char* what;
    int64_t reset;  // slot restarted before the step, or -1
    int64_t t;
    std::vector<bool> flags;
    int64_t span;
  };
  const Step steps[] = {
      {"first frame of one slot", -1, 1, {true, false}, 1},
      {"both slots, two frames", -1, 2, {true, true}, 3},
      {"inactive slots keep their length", -1, 1, {false, true}, 3},
      {"ring fills up", -1, 3, {true, false}, 6},
      {"full ring", -1, 3, {true, false}, 6},
      {"longest slot restarted", 0, 1, {true, true}, 4},
      {"chunk longer than the ring", -1, 7, {true, true}, 7},
  };
  BatchedKvIndexer ix(2, 6, at::kFloat, at::kCPU);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.reset >= 0) ix.reset_batch_idx(s.reset);
    EXPECT_EQ(ix.advance(s.t, s.flags).span, s.span);
  }
}

TEST(BatchedKvIndexerTest, LongChunkAttendsToItselfAndStillAdvances) {
  BatchedKvIndexer ix(2, 3, at::kFloat, at::kCPU);
  auto step = ix.advance(5, {true, false});
  ASSERT_EQ(step.mask.sizes().vec(), (std::vector<int64_t>{5, 5}));
  for (int64_t i = 0; i < 5; ++i)
    for (int64_t j = 0; j < 5; ++j)
      EXPECT_EQ(step.mask[i][j].item<float>(), (j <= i && i - j <= 3) ? 0.0f : -kInf)
          << i << "," << j;
  EXPECT_EQ(index_row(step, 0), (std::vector<int64_t>{0, 1, 2, 0, 1}));
  EXPECT_EQ(index_row(step, 1), (std::vector<int64_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(ix.positions(), (std::vector<uint64_t>{5, 0}));
}

// Keys carry (slot, position) so every visible ring entry can be checked against the brute-force
// model: after a step of t frames at position p, query p + j sees exactly the positions
// max(0, p + t - context) .. p + j written since the slot's last reset; a chunk of at least
// `context` frames sees itself, and its last `context` frames are in the ring afterwards.
TEST(BatchedKvIndexerTest, AgreesWithBruteForceOverRandomSteps) {
  std::mt19937 rng(11);
  const int64_t slots = 3, heads = 2;
  for (int64_t context : {1, 2, 5}) {
    BatchedKvIndexer ix(slots, context, at::kFloat, at::kCPU);
    auto cache = ix.new_cache(heads, 1);
    std::vector<int64_t> pos(slots, 0);
    for (int step_no = 0; step_no < 150; ++step_no) {
      if (rng() % 11 == 0) {
        const auto b = static_cast<int64_t>(rng() % slots);
        ix.reset_batch_idx(b);
        pos[b] = 0;
      }
      const int64_t t = 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(context + 2));
      std::vector<bool> flags;
      for (int64_t b = 0; b < slots; ++b) flags.push_back(rng() % 4 != 0);
      auto key = [&](int64_t b, int64_t p) { return static_cast<float>(1000 * b + p + 1); };
      auto k = at::zeros({slots, heads, t, 1});
      for (int64_t b = 0; b < slots; ++b)
        for (int64_t j = 0; j < t; ++j)
          k[b].select(1, j).fill_(flags[b] ? key(b, pos[b] + j) : -1.0f);
      auto st = ix.advance(t, flags);
      auto [keys, values] = cache.append(k, k * 2, st.indices);
      ASSERT_TRUE(at::equal(values, keys * 2));
      for (int64_t b = 0; b < slots; ++b) {
        if (!flags[b]) {
          if (t < context) {
            for (int64_t j = 0; j < t; ++j) {
              ASSERT_EQ(mask_row(st, b, j), std::vector<float>(context, 0.0f));
            }
          }
          continue;
        }
        for (int64_t j = 0; j < t; ++j) {
          std::multiset<float> seen, want;
          if (t >= context) {
            for (int64_t i = 0; i < t; ++i)
              if (st.mask[j][i].item<float>() == 0.0f) seen.insert(keys[b][0][i][0].item<float>());
            for (int64_t p = std::max<int64_t>(0, j - context); p <= j; ++p)
              want.insert(key(b, pos[b] + p));
          } else {
            auto row = mask_row(st, b, j);
            for (int64_t i = 0; i < context; ++i)
              if (row[i] == 0.0f) seen.insert(keys[b][1][i][0].item<float>());
            // Attention reads only the leading `span` entries: nothing visible lies past them.
            for (int64_t i = st.span; i < context; ++i) ASSERT_EQ(row[i], -kInf) << i;
            for (int64_t p = std::max<int64_t>(0, pos[b] + t - context); p <= pos[b] + j; ++p)
              want.insert(key(b, p));
          }
          ASSERT_EQ(seen, want) << "context " << context << " step " << step_no << " slot " << b
                                << " frame " << j;
        }
        pos[b] += t;
      }
    }
    EXPECT_EQ(std::vector<uint64_t>(pos.begin(), pos.end()), ix.positions());
  }
}

// Ring indices come from the indexer; one outside the ring is refused before anything is written.
TEST(BatchedKvCacheTest, IndexOutsideTheRingIsRefused) {
  BatchedKvIndexer ix(2, 3, at::kFloat, at::kCPU);
  auto cache = ix.new_cache(1, 1);
  for (const int64_t bad : {int64_t{-1}, int64_t{3}}) {
    const auto indices = at::tensor({int64_t{0}, bad}).view({2, 1});
    EXPECT_THROW(cache.append(at::ones({2, 1, 1, 1}), at::ones({2, 1, 1, 1}), indices), Error);
    EXPECT_EQ(cache.keys().abs().sum().item<float>(), 0.0f);
  }
}

// Keys and values cut from a packed projection are written as their contiguous copies are.
TEST(BatchedKvCacheTest, ViewsAreWrittenAsTheirCopies) {
  BatchedKvIndexer ix(3, 4, at::kFloat, at::kCPU);
  auto in_place = ix.new_cache(2, 5), copied = ix.new_cache(2, 5);
  for (int step = 0; step < 6; ++step) {
    const auto packed = at::randn({3, 2, 3, 2, 5});
    const auto k = packed.select(2, 0).transpose(1, 2), v = packed.select(2, 2).transpose(1, 2);
    ASSERT_FALSE(k.is_contiguous());
    const auto st = ix.advance(2, {true, step % 2 == 0, true});
    in_place.append(k, v, st.indices);
    copied.append(k.contiguous(), v.contiguous(), st.indices);
  }
  EXPECT_TRUE(at::equal(in_place.keys(), copied.keys()));
  EXPECT_TRUE(at::equal(in_place.values(), copied.values()));
}

// Keys rotated as they are copied in land as the rotated keys would: per-slot positions, a
// chunk of several frames, views into a packed projection, f32 and bf16, and a chunk longer than
// the ring (returned rotated whole); values as they are.
TEST(BatchedKvCacheTest, KeysRotatedOnTheWayInAreTheRotatedKeys) {
  const RotaryEmbedding rope(6, 10000, at::kCPU);
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    for (const int64_t t : {int64_t{1}, int64_t{3}, int64_t{5}}) {
      SCOPED_TRACE(::testing::Message() << c10::toString(dtype) << " t " << t);
      BatchedKvIndexer ix(3, 4, dtype, at::kCPU);
      auto fused = ix.new_cache(2, 6), apart = ix.new_cache(2, 6);
      for (int step = 0; step < 3; ++step) {
        const auto packed = at::randn({3, t, 3, 2, 6}).to(dtype);
        const auto k = packed.select(2, 1).transpose(1, 2), v = packed.select(2, 2).transpose(1, 2);
        const auto st = ix.advance(t, {true, step != 1, true});
        const auto positions = at::randint(0, 500, {3, t}, at::kLong);
        const RotaryTables tables = rope.tables(positions);
        const auto [keys, values] = fused.append(k, v, st.indices, &tables);
        const auto [want_keys, want_values] = apart.append(tables.apply(k), v, st.indices);
        EXPECT_TRUE(at::equal(keys, want_keys));
        EXPECT_TRUE(at::equal(values, want_values));
      }
      EXPECT_TRUE(at::equal(fused.keys(), apart.keys()));
      EXPECT_TRUE(at::equal(fused.values(), apart.values()));
    }
  }
}

TEST(BatchedKvCacheTest, CopyOwnsItsBuffers) {
  BatchedKvIndexer ix(1, 2, at::kFloat, at::kCPU);
  auto cache = ix.new_cache(1, 1);
  auto copy = cache;
  cache.append(at::ones({1, 1, 1, 1}), at::ones({1, 1, 1, 1}), ix.advance(1, {true}).indices);
  EXPECT_EQ(cache.keys().sum().item<float>(), 1.0f);
  EXPECT_EQ(copy.keys().sum().item<float>(), 0.0f);
  EXPECT_THROW(
      cache.append(at::ones({2, 1, 1, 1}), at::ones({2, 1, 1, 1}), at::zeros({2, 1}, at::kLong)),
      Error);
}

}  // namespace
}  // namespace zorvi
