/*
 * Drives the pieces of the batched model loop by hand, with no thread and no model. Messages go
 * into a slot's input channel, a turn moves them into a row of samples or a pending marker, and
 * dispatch_asr_results sends model events and due markers to the connection's output channel. The
 * tests pass step counts and delays themselves, which makes each marker's target exact. Where a
 * test touches table entries directly it holds the table's mutex, and it releases it before
 * calling drain, which locks it again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/asr_common/frame_queue.h"
#include "server/batched_asr/batched_asr_module.h"
#include "server/batched_asr/model_loop.h"
#include "server/batched_asr/routes.h"

namespace zorvi::server::batched_asr {
namespace {

using asr::kFrameSamples;

struct Drained {
  bool reset = false;
  bool frame = false;
  std::vector<float> row;
};

// A lone slot's turn: a marker it reads is queued as in an iteration without a step.
Drained drain(AsrSlotTable& table, std::size_t i, std::uint64_t step_count = 0,
              std::uint64_t delay = 0) {
  Drained d;
  // Filled with -1, which no test sends, so samples the turn did not write stand out.
  d.row.assign(kFrameSamples, -1.0f);
  std::lock_guard lock(table.mutex());
  const SlotTurn turn = drain_asr_slot(table.entries()[i], d.row.data(), d.frame, i);
  d.reset = turn.reset;
  // The marker is queued after the turn and not inside it, because its target depends on the step
  // count and delay, which drain_asr_slot is not given.
  if (turn.marker) queue_marker(table.entries()[i], i, *turn.marker, step_count, delay);
  return d;
}

// Takes what is waiting without blocking. It stops at an empty channel and at a closed one alike,
// so an empty result does not tell them apart.
std::vector<asr::OutMsg> received(Receiver<asr::OutMsg>& rx) {
  std::vector<asr::OutMsg> out;
  for (auto next = rx.try_recv(); next.has_value(); next = rx.try_recv())
    out.push_back(next.take());
  return out;
}

bool occupied(AsrSlotTable& table, std::size_t i) {
  std::lock_guard lock(table.mutex());
  return table.entries()[i].has_value();
}

TEST(AsrModelLoop, DrainTakesOneMessagePerTurn) {
  AsrSlotTable table(1);
  auto conn = *acquire_asr_slot(table);
  ASSERT_EQ(conn.in_tx.try_send(asr::InMsg{asr::in::Init{}}), TrySend::Sent);
  ASSERT_EQ(conn.in_tx.try_send(asr::InMsg{asr::in::Audio{std::vector<float>(4000, 0.5f)}}),
            TrySend::Sent);

  // The audio already waits behind the Init, yet this turn must leave it in the channel.
  auto d = drain(table, 0);
  EXPECT_TRUE(d.reset);  // Init: reset and Ready, no frame
  EXPECT_FALSE(d.frame);
  ASSERT_EQ(received(conn.out_rx).size(), 1u);

  d = drain(table, 0);  // the audio message: one frame now...
  EXPECT_TRUE(d.frame);
  EXPECT_EQ(d.row[0], 0.5f);
  d = drain(table, 0);  // ...one from the queue with no message...
  EXPECT_TRUE(d.frame);
  d = drain(table, 0);  // ...and 160 samples left over
  EXPECT_FALSE(d.frame);
  std::lock_guard lock(table.mutex());
  // 4000 samples are two frames of 1920 and 160 over. Of the four turns, just the two that gave a
  // frame count in steps_with_data.
  EXPECT_EQ(table.entries()[0]->pcm_queue.size(), 160u);
  EXPECT_EQ(table.entries()[0]->steps_with_data, 2u);
}

TEST(AsrModelLoop, NonFiniteSamplesBecomeZero) {
  AsrSlotTable table(1);
  auto conn = *acquire_asr_slot(table);
  std::vector<float> frame(kFrameSamples, 0.25f);
  // One NaN and both infinities: a check for NaN alone would let the other two through.
  frame[0] = std::numeric_limits<float>::quiet_NaN();
  frame[1] = std::numeric_limits<float>::infinity();
  frame[2] = -std::numeric_limits<float>::infinity();
  ASSERT_EQ(conn.in_tx.try_send(asr::InMsg{asr::in::Audio{frame}}), TrySend::Sent);
  const auto d = drain(table, 0);
  ASSERT_TRUE(d.frame);
  EXPECT_EQ(d.row[0], 0.0f);
  EXPECT_EQ(d.row[1], 0.0f);
  EXPECT_EQ(d.row[2], 0.0f);
  EXPECT_EQ(d.row[3], 0.25f);  // finite samples pass unchanged
}

TEST(AsrModelLoop, GoneConnectionsAreEmptiedAfterTheirQueue) {
  AsrSlotTable table(2);
  auto a = acquire_asr_slot(table);
  auto b = acquire_asr_slot(table);
  ASSERT_EQ(a->in_tx.try_send(asr::InMsg{asr::in::Marker{1}}), TrySend::Sent);
  // Assigning the sender of an unrelated channel destroys the slot's own sender. The marker sent
  // before stays readable, so the first turn takes it and the second finds the channel closed.
  a->in_tx = bounded_channel<asr::InMsg>(1).first;      // the connection's sender goes
  // With the receiver gone nobody can get results. Slot 1 has no input waiting, so its first turn
  // empties it.
  b->out_rx = unbounded_channel<asr::OutMsg>().second;  // the reader goes
  drain(table, 0);                                      // the queued marker is still taken
  EXPECT_TRUE(occupied(table, 0));
  drain(table, 0);
  EXPECT_FALSE(occupied(table, 0));
  drain(table, 1);
  EXPECT_FALSE(occupied(table, 1));
}

TEST(AsrModelLoop, MarkerTargetsCountQueuedFramesAndTheDelay) {
  AsrSlotTable table(1);
  auto conn = *acquire_asr_slot(table);
  {
    std::lock_guard lock(table.mutex());
    table.entries()[0]->pcm_queue.assign(3000, 0.0f);  // one whole frame queued
  }
  ASSERT_EQ(conn.in_tx.try_send(asr::InMsg{asr::in::Marker{5}}), TrySend::Sent);
  // The target is step 100 + 1 queued frame + delay 7 = 108. The 1080 samples beyond that frame do
  // not fill another and add nothing.
  drain(table, 0, /*step_count=*/100, /*delay=*/7);
  const std::vector<bool> mask{false};
  const std::vector<SlotSnapshot> snapshot{{true, 0}};
  const asr::WordDecoder decode = [](const std::vector<uint32_t>&) { return std::string("w"); };
  dispatch_asr_results(table, decode, {}, 107, mask, snapshot);
  EXPECT_TRUE(received(conn.out_rx).empty());
  dispatch_asr_results(table, decode, {}, 108, mask, snapshot);
  const auto out = received(conn.out_rx);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<asr::out::Marker>(out[0]).id, 5);
}

// The marker's own turn gives no frame; when other slots step in that iteration the count moves
// on without this slot, so the target counts from after that step.
TEST(AsrModelLoop, MarkerTargetCountsFromTheEndOfItsIteration) {
  struct Case {
    const char* name;
    bool neighbour_steps;
    std::uint64_t due;
  };
  // Alone, the count stays at 10 and the target is 10 + 2 = 12. When the neighbour steps, the
  // count is 11 by the end of the iteration, so the target is 13.
  const Case cases[] = {{"alone", false, 12}, {"while another slot steps", true, 13}};
  const asr::WordDecoder decode = [](const std::vector<uint32_t>&) { return std::string("w"); };
  for (const auto& c : cases) {
    AsrSlotTable table(2);
    auto conn = *acquire_asr_slot(table);
    auto neighbour = *acquire_asr_slot(table);
    ASSERT_EQ(conn.in_tx.try_send(asr::InMsg{asr::in::Marker{1}}), TrySend::Sent);
    if (c.neighbour_steps) {
      ASSERT_EQ(neighbour.in_tx.try_send(
                    asr::InMsg{asr::in::Audio{std::vector<float>(kFrameSamples, 0.0f)}}),
                TrySend::Sent);
    }
    // Gives both slots their turn, so the marker is read in the same iteration in which the
    // neighbour's frame is taken.
    const AssembledBatch batch = assemble_asr_batch(table, /*step_count=*/10, /*asr_delay=*/2);
    EXPECT_EQ(batch.with_data(), c.neighbour_steps ? 1u : 0u) << c.name;
    // One step before the target nothing may come out; this pins the exact step together with the
    // call below.
    dispatch_asr_results(table, decode, {}, c.due - 1, batch.mask, batch.snapshot);
    EXPECT_TRUE(received(conn.out_rx).empty()) << c.name;
    dispatch_asr_results(table, decode, {}, c.due, batch.mask, batch.snapshot);
    const auto out = received(conn.out_rx);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(std::get<asr::out::Marker>(out[0]).id, 1) << c.name;
  }
}

TEST(AsrModelLoop, DispatchGoesOnlyToTheStepsConnection) {
  AsrSlotTable table(2);
  auto first = *acquire_asr_slot(table);
  auto other = *acquire_asr_slot(table);
  std::vector<SlotSnapshot> snapshot;
  {
    std::lock_guard lock(table.mutex());
    // Records which connection held each slot when the step began. Dispatch compares these ids
    // with the current ones.
    for (auto& e : table.entries()) snapshot.push_back({true, e->conn_id});
    // Slot 0 is taken again during the step by a new connection.
    empty_entry(table.entries()[0]);
  }
  // Slot 0 is handed out again under another conn_id, so the step's results for slot 0 belong to
  // nobody now and must be dropped, not sent to the newcomer.
  auto again = *acquire_asr_slot(table);
  ASSERT_EQ(again.batch_idx, 0u);
  const asr::WordDecoder decode = [](const std::vector<uint32_t>& ids) {
    // Stands for a word the tokenizer cannot decode. The error must stay with that one event and
    // not stop the dispatch.
    if (ids.front() == 99) throw Error("undecodable");
    return std::string("word");
  };
  const std::vector<AsrEvent> events = {
      AsrStep{3, {{0.1f, 0.2f}}}, AsrWord{{1}, 0.0, 0},
      AsrWord{{99}, 0.0, 1},  // dropped, nothing else is
      AsrWord{{2}, 0.08, 1},      AsrEndWord{0.16, 1},
      AsrEndWord{0.24, 0},
  };
  dispatch_asr_results(table, decode, events, 4, {true, true}, snapshot);
  EXPECT_TRUE(received(again.out_rx).empty());
  const auto out = received(other.out_rx);
  // Slot 1 gets its step, the word with id 2 and the end of the word; the word with id 99 is
  // missing.
  ASSERT_EQ(out.size(), 3u);
  const auto& step = std::get<asr::out::Step>(out[0]);
  // The step's inner list has one value per slot, so slot 1 gets 0.2 out of {0.1, 0.2}.
  EXPECT_EQ(step.prs, std::vector<float>{0.2f});
  EXPECT_EQ(std::get<asr::out::Word>(out[1]).text, "word");
  EXPECT_EQ(std::get<asr::out::EndWord>(out[2]).stop_time, 0.16);
  (void)first;
}

TEST(AsrModelLoop, PendingMarkersGoWithTheirSlot) {
  AsrSlotTable table(1);
  auto old_conn = *acquire_asr_slot(table);
  ASSERT_EQ(old_conn.in_tx.try_send(asr::InMsg{asr::in::Marker{1}}), TrySend::Sent);
  drain(table, 0, 0, 5);
  {
    std::lock_guard lock(table.mutex());
    empty_entry(table.entries()[0]);
  }
  auto new_conn = *acquire_asr_slot(table);
  const asr::WordDecoder decode = [](const std::vector<uint32_t>&) { return std::string(); };
  // Step 10 is past the old marker's target of 0 + 5, so the marker would be echoed here if it had
  // stayed with the slot.
  dispatch_asr_results(table, decode, {}, 10, {false}, {{true, 1}});
  EXPECT_TRUE(received(new_conn.out_rx).empty());
}

TEST(AsrModelLoop, TooManyMarkersEndTheConnection) {
  AsrSlotTable table(1);
  auto conn = *acquire_asr_slot(table);
  // The <= sends one marker more than the bound. With a delay of 1000 and the step count held at 0
  // none falls due, so they pile up and the last one empties the slot.
  for (std::size_t i = 0; i <= asr::kMaxPendingMarkers; ++i) {
    // The input holds at most kSlotInputCapacity messages: drain as we go.
    ASSERT_EQ(conn.in_tx.try_send(asr::InMsg{asr::in::Marker{static_cast<int64_t>(i)}}),
              TrySend::Sent);
    drain(table, 0, 0, 1000);
  }
  EXPECT_FALSE(occupied(table, 0));
}

TEST(AsrModelLoop, BatchedDelayFormula) {
  struct Case {
    std::optional<float> conditioning_delay;
    uint64_t asr_delay_in_tokens;
    uint64_t expected;
  };
  // The values fit conditioning_delay times 12.5, rounded down, plus 1: 0.5 gives 6 + 1 = 7 and
  // 2.0 gives 25 + 1 = 26. Negative and NaN delays act like 0 and give 1. Once conditioning_delay
  // is set, asr_delay_in_tokens has no effect, as {0.0, 9} shows; it is used unchanged when there
  // is none.
  const Case cases[] = {
      {0.5f, 3, 7},          {2.0f, 3, 26}, {-1.0f, 3, 1},
      {std::nanf(""), 3, 1}, {0.0f, 9, 1},  {std::nullopt, 9, 9},
  };
  for (const auto& c : cases) {
    AsrModuleConfig config;
    config.conditioning_delay = c.conditioning_delay;
    config.asr_delay_in_tokens = c.asr_delay_in_tokens;
    EXPECT_EQ(batched_asr_delay(config), c.expected) << c.conditioning_delay.value_or(-99.0f);
  }
}

TEST(AsrModelLoop, ClosedTableRefusesNewConnections) {
  AsrSlotTable table(2);
  {
    std::lock_guard lock(table.mutex());
    table.close("model failed");
  }
  // A counter of the test's own, so that its value can be checked after the refusal.
  std::atomic<std::uint64_t> ids{7};
  EXPECT_THROW(acquire_asr_slot(table, ids), Error);
  EXPECT_EQ(ids.load(), 7u);  // a failed acquisition uses no id
  EXPECT_EQ(count_used_slots(table), 0u);
}

TEST(AsrModelLoop, AFullQueueTakesNoInputUntilItDrains) {
  AsrSlotTable table(1);
  auto conn = *acquire_asr_slot(table);
  {
    std::lock_guard lock(table.mutex());
    // Exactly at the limit, which already counts as full: the turn reads no message but still cuts
    // a frame from the queue, and that makes room for later turns.
    table.entries()[0]->pcm_queue.assign(kMaxQueuedSamples, 0.0f);
  }
  ASSERT_EQ(conn.in_tx.try_send(asr::InMsg{asr::in::Marker{1}}), TrySend::Sent);
  const auto d = drain(table, 0, 10, 2);
  EXPECT_TRUE(d.frame);  // the queue still gives its frame
  std::lock_guard lock(table.mutex());
  auto& slot = *table.entries()[0];
  EXPECT_EQ(slot.pcm_queue.size(), kMaxQueuedSamples - kFrameSamples);
  EXPECT_TRUE(slot.markers.empty());  // the marker waits in the channel
  EXPECT_TRUE(slot.in_rx.try_recv().has_value());
}

TEST(AsrModelLoop, ClientMessagesAreCutIntoBoundedPieces) {
  const auto audio = input_pieces(asr::in::Audio{std::vector<float>(50000, 0.5f)});
  // 50000 samples in three pieces with 2000 in the last means two pieces of 24000 before it.
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(std::get<asr::in::Audio>(audio[2]).pcm.size(), 2000u);
  std::vector<uint8_t> bytes(kMaxOggPiece * 2 + 5);
  // Differing bytes let the comparison below catch pieces that are swapped, lost or repeated. The
  // third piece holds the 5 bytes over.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const auto ogg = input_pieces(asr::in::OggOpus{bytes});
  ASSERT_EQ(ogg.size(), 3u);
  std::vector<uint8_t> joined;
  for (const auto& p : ogg) {
    const auto& d = std::get<asr::in::OggOpus>(p).data;
    joined.insert(joined.end(), d.begin(), d.end());
  }
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(input_pieces(asr::in::Marker{4}).size(), 1u);
  EXPECT_EQ(input_pieces(asr::in::Audio{}).size(), 0u);  // an empty audio message carries nothing
}

}  // namespace
}  // namespace zorvi::server::batched_asr
