/*
 * Checks the steps that carry a connection's data through a batched speech recognizer. Input
 * messages are drained into an audio row and an update code, model tokens are collected into timed
 * words, and results are sent to the connections that took part in the step. The slot entry holds
 * the state shared between these steps: the audio queue, the connection id and the count of steps
 * with data. Snapshots and markers carry a connection id, so a slot index reused by a newer
 * connection gets nothing meant for the older one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/asr_common/pending_markers.h"
#include "server/py_asr/markers.h"
#include "server/py_asr/model_loop.h"
#include "server/py_asr/slot_steps.h"

namespace zorvi::server::py_asr {
namespace {

using batched_asr::AcquiredSlot;
using batched_asr::AsrSlotTable;

constexpr std::size_t kFrame = 1920;

// One slot with its connection's channel ends. Members are initialized in order, so `table` and
// `ids` must stay above `ends`, which acquires from both. `row` is filled with -7, a value that
// these tests never send as audio, so `row[0]` shows whether a drain wrote a frame.
struct OneSlot {
  AsrSlotTable table{1};
  std::atomic<std::uint64_t> ids{1};
  AcquiredSlot ends = *batched_asr::acquire_asr_slot(table, ids);
  std::vector<float> row = std::vector<float>(kFrame, -7.0f);
  WordState word;

  // Returns the optional itself by reference, because a drain can empty it when the connection is
  // gone.
  std::optional<AsrSlot>& entry() { return table.entries()[0]; }
  Drained drain(std::uint64_t step_idx = 5, std::uint64_t delay = 3) {
    return drain_asr_slot(entry(), row.data(), word, 0, step_idx, delay);
  }
  // Takes the messages out, so a second call returns only what was sent in between.
  std::vector<asr::OutMsg> sent() {
    std::vector<asr::OutMsg> out;
    while (true) {
      auto next = ends.out_rx.try_recv();
      if (!next.has_value()) break;
      out.push_back(std::move(next.value()));
    }
    return out;
  }
};

asr::InMsg audio(std::size_t n, float value = 0.5f) {
  return asr::in::Audio{std::vector<float>(n, value)};
}

TEST(PyAsrDrain, OneMessageGivesAtMostOneFrame) {
  struct Case {
    const char* name;
    std::size_t queued_before;
    std::vector<std::size_t> messages;  // audio messages sent before the drain, in order
    std::int32_t update;
    std::size_t queued_after;
    bool row_written;
  };
  // A drain takes at most one message, then hands over at most one frame. 5000 samples leave 3080
  // in the queue; 3000 already queued are enough without a message and leave 1080. In the last
  // case the first message's 1000 samples are taken and the full frame behind it stays in the
  // input, so there is no data yet.
  const Case cases[] = {
      {"a whole frame on an empty queue", 0, {kFrame}, kUpdateActive, 0, true},
      {"less than a frame", 0, {1000}, kUpdateNoData, 1000, false},
      {"more than a frame", 0, {5000}, kUpdateActive, 5000 - kFrame, true},
      {"queued audio without a message", 3000, {}, kUpdateActive, 3000 - kFrame, true},
      {"nothing at all", 0, {}, kUpdateNoData, 0, false},
      {"two messages: only the first is taken", 0, {1000, kFrame}, kUpdateNoData, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneSlot s;
    s.entry()->pcm_queue.assign(c.queued_before, 0.25f);
    for (const std::size_t n : c.messages)
      ASSERT_EQ(s.ends.in_tx.try_send(audio(n)), TrySend::Sent);
    const Drained d = s.drain();
    EXPECT_EQ(d.update, c.update);
    EXPECT_FALSE(d.marker);
    EXPECT_EQ(s.entry()->pcm_queue.size(), c.queued_after);
    EXPECT_EQ(s.row[0] != -7.0f, c.row_written);
  }
}

TEST(PyAsrDrain, MarkersCountWholeQueuedFrames) {
  // 4000 samples hold two whole frames (3840) with 160 left over, and the partial frame is not
  // counted. At step 5 with a delay of 3 the target step is 5 + 2 + 3 = 10, so the marker comes
  // due behind the whole frames queued ahead of it.
  const std::pair<std::size_t, std::int32_t> cases[] = {{4000, 2}, {1000, 0}, {0, 0}};
  for (const auto& [queued, frames] : cases) {
    SCOPED_TRACE(queued);
    OneSlot s;
    s.entry()->pcm_queue.assign(queued, 0.25f);
    ASSERT_EQ(s.ends.in_tx.try_send(asr::in::Marker{42}), TrySend::Sent);
    const Drained d = s.drain(/*step_idx=*/5, /*delay=*/3);
    EXPECT_EQ(d.update, frames);
    ASSERT_TRUE(d.marker);
    EXPECT_EQ(d.marker->conn_id, 1u);
    EXPECT_EQ(d.marker->target_step, 5u + static_cast<std::uint64_t>(frames) + 3u);
    EXPECT_EQ(d.marker->marker_id, 42);
    EXPECT_EQ(s.entry()->pcm_queue.size(), queued);  // no frame taken
    EXPECT_EQ(s.row[0], -7.0f);
  }
}

TEST(PyAsrDrain, InitAnswersReadyAndDropsTheUnfinishedWord) {
  OneSlot s;
  s.word.tokens = {9, 10};
  ASSERT_EQ(s.ends.in_tx.try_send(asr::in::Init{}), TrySend::Sent);
  EXPECT_EQ(s.drain().update, kUpdateReset);
  EXPECT_TRUE(s.word.tokens.empty());
  EXPECT_EQ(s.row[0], -7.0f);
  const auto sent = s.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<asr::out::Ready>(sent[0]));
}

TEST(PyAsrDrain, GoneConnectionsEmptyTheEntry) {
  {
    SCOPED_TRACE("output closed");
    OneSlot s;
    { auto gone = std::move(s.ends.out_rx); }
    // Audio is waiting on the input, so the closed output alone is what empties the entry.
    ASSERT_EQ(s.ends.in_tx.try_send(audio(kFrame)), TrySend::Sent);
    EXPECT_EQ(s.drain().update, kUpdateNoData);
    EXPECT_FALSE(s.entry());
  }
  {
    SCOPED_TRACE("input disconnected");
    OneSlot s;
    { auto gone = std::move(s.ends.in_tx); }
    EXPECT_EQ(s.drain().update, kUpdateNoData);
    EXPECT_FALSE(s.entry());
  }
}

TEST(PyAsrDrain, BadOggKeepsTheSlotAndAFullQueueTakesNoMessage) {
  OneSlot s;
  // These bytes are no Ogg stream. The drain must report no data and keep the connection rather
  // than empty the entry.
  ASSERT_EQ(s.ends.in_tx.try_send(asr::in::OggOpus{std::vector<std::uint8_t>(64, 0xAB)}),
            TrySend::Sent);
  EXPECT_EQ(s.drain().update, kUpdateNoData);
  ASSERT_TRUE(s.entry());

  // With the queue at its limit the drain leaves the message where it is but still hands over a
  // frame, which makes room in the queue.
  s.entry()->pcm_queue.assign(batched_asr::kMaxQueuedSamples, 0.25f);
  ASSERT_EQ(s.ends.in_tx.try_send(asr::in::Marker{1}), TrySend::Sent);
  const Drained d = s.drain();
  EXPECT_EQ(d.update, kUpdateActive);
  EXPECT_FALSE(d.marker);  // still waiting in the input
  EXPECT_EQ(s.entry()->pcm_queue.size(), batched_asr::kMaxQueuedSamples - kFrame);
}

TEST(PyAsrWords, TokensBecomeTimedWords) {
  struct Step {
    std::uint8_t flag;
    std::uint32_t token;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // (tokens, start_time, stop_time) of each word, in order
    std::vector<std::tuple<std::vector<std::uint32_t>, double, double>> words;
    std::uint64_t steps_with_data;
  };
  // Times advance 0.08 s for each step with data: tokens at steps 1 and 2 and a boundary at step 3
  // give a word from 0.08 to 0.24. Tokens 0 and 3 are the boundaries. A step with flag 0 is
  // ignored, token included, so 9 still starts at 0.08 after it. Flag 4 drops the open word
  // without counting a step; flag 5 counts one and lets the boundary end the word.
  const Case cases[] = {
      {"first token starts at 0.08 s", {{1, 7}, {1, 8}, {1, 0}}, {{{7, 8}, 0.08, 0.24}}, 3},
      {"3 ends a word too", {{1, 7}, {2, 3}}, {{{7}, 0.08, 0.16}}, 2},
      {"boundaries without a word give nothing", {{1, 0}, {1, 3}, {1, 0}}, {}, 3},
      {"a run of boundaries ends one word",
       {{1, 7}, {1, 0}, {1, 0}, {1, 3}},
       {{{7}, 0.08, 0.16}},
       4},
      {"no data counts nothing", {{0, 7}, {1, 9}, {0, 0}, {1, 0}}, {{{9}, 0.08, 0.16}}, 2},
      {"end of stream drops the word", {{1, 7}, {4, 0}, {1, 0}}, {}, 2},
      {"end of stream with data keeps it", {{1, 7}, {5, 0}}, {{{7}, 0.08, 0.16}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneSlot s;
    const SlotSnapshot snapshot{true, s.entry()->conn_id};
    std::vector<std::tuple<std::vector<std::uint32_t>, double, double>> got;
    for (const Step& step : c.steps) {
      if (auto w = collect_asr_words(s.entry(), snapshot, step.flag, step.token, s.word, 0)) {
        EXPECT_EQ(w->first.batch_idx, 0u);
        got.emplace_back(w->first.tokens, w->first.start_time, w->second.stop_time);
      }
    }
    EXPECT_EQ(got, c.words);
    EXPECT_EQ(s.entry()->steps_with_data, c.steps_with_data);
  }
}

TEST(PyAsrWords, OnlyTheSnapshotConnectionIsCollected) {
  OneSlot s;
  // Neither snapshot matches: one says that the slot was not held, the other names a different
  // connection. Each is then fed a token and a boundary, which would otherwise make a word.
  const SlotSnapshot cases[] = {{false, 0}, {true, s.entry()->conn_id + 1}};
  for (const SlotSnapshot& snapshot : cases) {
    EXPECT_FALSE(collect_asr_words(s.entry(), snapshot, 1, 7, s.word, 0));
    EXPECT_FALSE(collect_asr_words(s.entry(), snapshot, 1, 0, s.word, 0));
  }
  EXPECT_EQ(s.entry()->steps_with_data, 0u);
  EXPECT_TRUE(s.word.tokens.empty());
}

TEST(PyAsrMarkers, DueInTargetOrderAndBoundedPerConnection) {
  // Entries list connection id, slot index, target step and marker id. The lowest target is 4, so
  // step 3 yields nothing; step 6 yields targets 4 and 6, the bound being inclusive, and leaves 9
  // waiting.
  MarkerHeap heap;
  heap.push({1, 0, 9, 100});
  heap.push({2, 1, 4, 200});
  heap.push({1, 0, 6, 101});
  EXPECT_TRUE(heap.take_due(3).empty());
  std::vector<std::int64_t> ids;
  for (const auto& m : heap.take_due(6)) ids.push_back(m.marker_id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{200, 101}));
  EXPECT_EQ(heap.waiting(1), 1u);
  EXPECT_EQ(heap.waiting(2), 0u);

  // Starts at 1 because the marker with target 9 still counts towards connection 1's limit.
  for (std::size_t i = 1; i < asr::kMaxPendingMarkers; ++i) heap.push({1, 0, 50, 0});
  EXPECT_EQ(heap.waiting(1), asr::kMaxPendingMarkers);
  EXPECT_THROW(heap.push({1, 0, 50, 0}), Error);
  heap.push({3, 1, 50, 0});  // another connection still may
  heap.drop_connection(1);
  EXPECT_EQ(heap.waiting(1), 0u);
  ASSERT_EQ(heap.size(), 1u);
  EXPECT_EQ(heap.take_due(50).front().conn_id, 3u);
}

std::vector<std::string> drained_types(Receiver<asr::OutMsg>& rx) {
  std::vector<std::string> out;
  for (auto next = rx.try_recv(); next.has_value(); next = rx.try_recv()) {
    out.push_back(std::visit(
        [](const auto& m) -> std::string {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, asr::out::Word>) return "Word " + m.text;
          if constexpr (std::is_same_v<M, asr::out::EndWord>) return "EndWord";
          if constexpr (std::is_same_v<M, asr::out::Step>) return "Step";
          if constexpr (std::is_same_v<M, asr::out::Marker>)
            return "Marker " + std::to_string(m.id);
          return "other";
        },
        next.value()));
  }
  return out;
}

// Two connections of one step: index 0 still held, index 1 taken by a newer connection while
// the script ran. Words, "Step" and due markers reach only the step's own connections.
TEST(PyAsrDispatch, SendsOnlyToTheStepsConnections) {
  AsrSlotTable table(2);
  std::atomic<std::uint64_t> ids{1};
  auto held = *batched_asr::acquire_asr_slot(table, ids);  // id 1, index 0
  auto left = *batched_asr::acquire_asr_slot(table, ids);  // id 2, index 1
  const std::vector<SlotSnapshot> snapshot = {{true, 1}, {true, 2}};
  {
    std::lock_guard lock(table.mutex());
    batched_asr::empty_entry(table.entries()[1]);
  }
  auto newer = *batched_asr::acquire_asr_slot(table, ids);  // id 3, index 1

  MarkerHeap markers;
  markers.push({1, 0, 4, 10});  // due
  markers.push({1, 0, 9, 11});  // not yet
  markers.push({2, 1, 3, 20});  // its connection left: dropped, index 1 untouched
  StepResults results;
  results.words.push_back({AsrWord{{5}, 0.08, 0}, AsrEndWord{0.16, 0}});
  results.words.push_back({AsrWord{{666}, 0.08, 0}, AsrEndWord{0.24, 0}});  // undecodable
  results.words.push_back({AsrWord{{6}, 0.08, 1}, AsrEndWord{0.16, 1}});
  results.heads = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  // Throws for token 666. That word must vanish together with its end mark, while the same
  // connection still gets its other word and its step.
  const asr::WordDecoder decode = [](const std::vector<std::uint32_t>& tokens) {
    if (tokens[0] > 100) throw Error("out of range");
    return "w" + std::to_string(tokens[0]);
  };
  dispatch_asr_results(table, decode, results, /*step_idx=*/4, snapshot, markers);

  // The due marker comes last, after the words and the step of the same connection.
  EXPECT_EQ(drained_types(held.out_rx),
            (std::vector<std::string>{"Word w5", "EndWord", "Step", "Marker 10"}));
  EXPECT_TRUE(drained_types(newer.out_rx).empty());
  std::lock_guard lock(table.mutex());
  EXPECT_FALSE(table.entries()[0]);  // the echo ended its stream
  ASSERT_TRUE(table.entries()[1]);
  EXPECT_EQ(table.entries()[1]->conn_id, 3u);
  EXPECT_EQ(markers.size(), 0u);  // the marker still waiting went with its connection
}

}  // namespace
}  // namespace zorvi::server::py_asr
