/*
 * Exercises the table of batch slots shared by connections and the model loop. Acquiring a slot
 * gives the connection one end of an input and an output channel, while the table entry keeps the
 * other ends. The entry stays occupied until it is emptied, whatever the connection does with its
 * ends, and emptying also updates the metrics. The tests play both sides on one thread and hold
 * the table's mutex whenever they touch its entries.
 */
#include <gtest/gtest.h>

#include "server/batched_asr/slots.h"
#include "server/metrics.h"

namespace zorvi::server::batched_asr {
namespace {

// Lists the indexes of occupied entries in ascending order. It takes the table lock itself, so
// call it without holding that lock.
std::vector<std::size_t> taken(AsrSlotTable& table) {
  std::vector<std::size_t> out;
  std::lock_guard lock(table.mutex());
  for (std::size_t i = 0; i < table.entries().size(); ++i) {
    if (table.entries()[i]) out.push_back(i);
  }
  return out;
}

// Plays the model loop's part in ending a connection. It also locks the table itself, so the
// caller must have released the lock.
void empty_at(AsrSlotTable& table, std::size_t i) {
  std::lock_guard lock(table.mutex());
  empty_entry(table.entries()[i]);
}

TEST(AsrSlots, AcquiresFirstFreeEntryWithFreshIds) {
  AsrSlotTable table(4);
  std::atomic<std::uint64_t> ids{0};
  std::vector<AcquiredSlot> held;
  // Entries 0, 1 and 2 receive ids 0, 1 and 2.
  for (int i = 0; i < 3; ++i) held.push_back(*acquire_asr_slot(table, ids));
  empty_at(table, 1);  // entries 0 and 2 stay taken
  const auto a = acquire_asr_slot(table, ids);
  const auto b = acquire_asr_slot(table, ids);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->batch_idx, 1u);
  EXPECT_EQ(b->batch_idx, 3u);
  const auto full = acquire_asr_slot(table, ids);
  EXPECT_FALSE(full);
  EXPECT_EQ(ids.load(), 5u);  // a refusal uses no id
  std::lock_guard lock(table.mutex());
  // Pairs of entry index and connection id. Entry 1 was reused with the next id, 3, instead of
  // getting its old id back, and entry 3 then took id 4.
  const std::pair<std::size_t, std::uint64_t> expected[] = {{0, 0}, {1, 3}, {2, 2}, {3, 4}};
  for (const auto& [idx, conn_id] : expected)
    EXPECT_EQ(table.entries()[idx]->conn_id, conn_id) << idx;
}

TEST(AsrSlots, CountsUsedSlotsUntilTheEntryIsEmptied) {
  AsrSlotTable table(2);
  EXPECT_EQ(count_used_slots(table), 0u);
  {
    auto held = acquire_asr_slot(table);
    EXPECT_EQ(count_used_slots(table), 1u);
  }
  // The connection let its ends go; the entry stays taken until the model loop empties it.
  EXPECT_EQ(count_used_slots(table), 1u);
  EXPECT_EQ(taken(table), std::vector<std::size_t>{0});
  empty_at(table, 0);
  EXPECT_EQ(count_used_slots(table), 0u);
  empty_at(table, 0);  // emptying an empty entry does nothing
  EXPECT_EQ(count_used_slots(table), 0u);
}

TEST(AsrSlots, MetricsFollowTakingAndEmptying) {
  auto& open = metrics::asr_open_channels();
  auto& steps = metrics::asr_connection_num_steps();
  // The metrics objects outlive this table and other tests move them too, so the checks compare
  // against the values read here.
  const double open_before = open.value();
  const auto count_before = steps.count();
  const double sum_before = steps.sum();

  AsrSlotTable table(2);
  auto first = acquire_asr_slot(table);
  auto second = acquire_asr_slot(table);
  EXPECT_EQ(open.value(), open_before + 2);
  EXPECT_FALSE(acquire_asr_slot(table));  // a full pool moves nothing
  EXPECT_EQ(open.value(), open_before + 2);
  {
    std::lock_guard lock(table.mutex());
    // Only entry 1 reports steps. Emptying both adds two observations, 0 and 7, so the count rises
    // by 2 and the sum by 7.
    table.entries()[1]->steps_with_data = 7;
  }
  empty_at(table, 0);  // a slot that never gave audio observes 0
  empty_at(table, 1);
  EXPECT_EQ(open.value(), open_before);
  EXPECT_EQ(steps.count(), count_before + 2);
  EXPECT_EQ(steps.sum(), sum_before + 7);
}

TEST(AsrSlots, EmptyingClosesTheConnectionsChannels) {
  AsrSlotTable table(1);
  auto held = *acquire_asr_slot(table);
  {
    std::lock_guard lock(table.mutex());
    auto& slot = *table.entries()[0];
    // A message gets through first, which shows that the later Closed result comes from emptying
    // the entry.
    EXPECT_EQ(held.in_tx.try_send(asr::InMsg{asr::in::Marker{5}}), TrySend::Sent);
    ASSERT_TRUE(slot.in_rx.try_recv().has_value());
    slot.out_tx.send(asr::OutMsg{asr::out::Ready{}});
  }
  empty_at(table, 0);
  EXPECT_EQ(held.in_tx.try_send(asr::InMsg{asr::in::Init{}}), TrySend::Closed);
  auto queued = held.out_rx.try_recv();
  ASSERT_TRUE(queued.has_value());  // what was sent before still arrives
  EXPECT_TRUE(std::holds_alternative<asr::out::Ready>(queued.value()));
  EXPECT_TRUE(held.out_rx.try_recv().is_disconnected());
}

TEST(AsrSlots, ConnectionSideDropIsSeenByTheSlot) {
  AsrSlotTable table(1);
  auto held = acquire_asr_slot(table);
  // Destroys the connection's sender and receiver while the table entry stays occupied.
  held.reset();
  std::lock_guard lock(table.mutex());
  auto& slot = *table.entries()[0];
  EXPECT_TRUE(slot.in_rx.try_recv().is_disconnected());
  EXPECT_TRUE(slot.out_tx.is_closed());
}

TEST(AsrSlots, InputChannelIsBounded) {
  AsrSlotTable table(1);
  auto held = *acquire_asr_slot(table);
  // Nothing receives here, so exactly the capacity fits, and the next send is refused as Full, not
  // Closed.
  for (std::size_t i = 0; i < kSlotInputCapacity; ++i) {
    ASSERT_EQ(held.in_tx.try_send(asr::InMsg{asr::in::Init{}}), TrySend::Sent);
  }
  EXPECT_EQ(held.in_tx.try_send(asr::InMsg{asr::in::Init{}}), TrySend::Full);
}

TEST(AsrSlots, TakeFrameUsesTheSlotsQueue) {
  AsrSlotTable table(1);
  auto held = acquire_asr_slot(table);
  std::lock_guard lock(table.mutex());
  auto& slot = *table.entries()[0];
  // 1000 samples are too few for a frame. The second call makes 2000, and the frame takes 1920 of
  // them, leaving 80. Samples 999 and 1000 sit on either side of the seam between the two chunks,
  // which shows that order is kept.
  EXPECT_FALSE(take_frame(slot, std::vector<float>(1000, 1.0f)));
  const auto frame = take_frame(slot, std::vector<float>(1000, 2.0f));
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[999], 1.0f);
  EXPECT_EQ((*frame)[1000], 2.0f);
  EXPECT_EQ(slot.pcm_queue.size(), 80u);
  EXPECT_FALSE(take_frame(slot));
}

}  // namespace
}  // namespace zorvi::server::batched_asr
