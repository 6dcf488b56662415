/*
 * Drives one slot's word assembly token by token and checks which events come out and at which
 * step. Tokens collect in a pending word; 3 closes it, while 0 closes it and also ends it. An
 * end's time is the slot's step number less the delay, divided by 12.5, and a word starts at the
 * time of the last 0, or at 0.0 before one. The slot also holds audio codes back by one step.
 */
#include "model/asr_events.h"

#include <gtest/gtest.h>

namespace zorvi {
namespace {

// (step number within the slot, event) pairs: when an event appears matters as much as what it is.
using Timeline = std::vector<std::pair<int, AsrEvent>>;

// Feeds a fresh slot one token per step and tags each event with the 1-based step that produced
// it.
Timeline run(const std::vector<uint32_t>& tokens, uint64_t delay, size_t batch_idx = 0) {
  AsrSlotState slot(20, 2);
  Timeline out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::vector<AsrEvent> events;
    slot.take_token(tokens[i], delay, batch_idx, events);
    for (auto& e : events) out.emplace_back(static_cast<int>(i + 1), std::move(e));
  }
  return out;
}

TEST(AsrWordEventsTest, WordEventTable) {
  struct Case {
    const char* name;
    std::vector<uint32_t> tokens;
    uint64_t delay;
    Timeline expected;
  };
  const Case cases[] = {
      {"tokens before the delay are never assembled; a 0 at the delay stops at time 0",
       {9, 9, 0, 5, 0},
       3,
       {{5, AsrWord{{5}, 0.0, 0}}, {5, AsrEndWord{2 / 12.5, 0}}}},
      {"3 closes the word without an end; the next 0 ends it with its step's time",
       {5, 6, 3, 0},
       1,
       {{3, AsrWord{{5, 6}, 0.0, 0}}, {4, AsrEndWord{3 / 12.5, 0}}}},
      {"0 closes and ends the word in the same step",
       {5, 6, 0},
       1,
       {{3, AsrWord{{5, 6}, 0.0, 0}}, {3, AsrEndWord{2 / 12.5, 0}}}},
      {"a lone 0 moves the next word's start time",
       {0, 0, 5, 0},
       1,
       {{4, AsrWord{{5}, 1 / 12.5, 0}}, {4, AsrEndWord{3 / 12.5, 0}}}},
      {"3 with nothing pending does nothing", {3, 3, 3}, 1, {}},
      {"two words closed by 3 share a start time and get one end",
       {5, 3, 6, 3, 0},
       1,
       {{2, AsrWord{{5}, 0.0, 0}}, {4, AsrWord{{6}, 0.0, 0}}, {5, AsrEndWord{4 / 12.5, 0}}}},
      {"delay 0 counts times from the slot's first step",
       {5, 0},
       0,
       {{2, AsrWord{{5}, 0.0, 0}}, {2, AsrEndWord{2 / 12.5, 0}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.tokens, c.delay), c.expected) << c.name;
  // The table runs as batch index 0, so this call checks that another index reaches both events.
  EXPECT_EQ(run({5, 0}, 1, 3), (Timeline{{2, AsrWord{{5}, 0.0, 3}}, {2, AsrEndWord{1 / 12.5, 3}}}));
}

TEST(AsrWordEventsTest, ResetDropsTheWordAndRestartsTheClock) {
  AsrSlotState slot(20, 2);
  std::vector<AsrEvent> events;
  for (uint32_t t : {0u, 5u, 3u, 6u}) slot.take_token(t, 1, 0, events);  // a word open, 6 pending
  EXPECT_EQ(slot.swap_audio_code(0, 11), 20u);  // set before the slot's first step: pad
  slot.reset();
  events.clear();
  EXPECT_EQ(slot.step_count(), 0u);
  EXPECT_EQ(slot.prev_audio_codes(), (std::vector<uint32_t>{20, 20}));
  // Had 6 survived the reset, this 0 would emit it as a word and then an end.
  slot.take_token(0, 1, 0, events);  // no open word any more, time from the new origin
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(slot.last_stop_time(), 0.0);
}

// swap_audio_code stores the new code and returns the one it replaces: 7 goes in and comes back
// when 8 follows.
TEST(AsrWordEventsTest, AudioCodesReachTheModelOneStepLate) {
  AsrSlotState slot(20, 1);
  std::vector<AsrEvent> events;
  EXPECT_EQ(slot.swap_audio_code(0, 7), 20u);  // first step: pad
  slot.take_token(1, 0, 0, events);
  EXPECT_EQ(slot.swap_audio_code(0, 8), 7u);
  slot.take_token(1, 0, 0, events);
  EXPECT_EQ(slot.swap_audio_code(0, 9), 8u);
}

}  // namespace
}  // namespace zorvi
