/*
 * Checks PendingMarkers, which holds marker ids with the step at which each falls due, releases
 * the due ones in the order they were pushed and refuses more than kMaxPendingMarkers.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "server/asr_common/pending_markers.h"

namespace zorvi::server::asr {
namespace {

TEST(AsrPendingMarkers, DueMarkersLeaveInArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::int64_t>> pushed;  // (target step, id)
    std::uint64_t step_count;
    std::vector<std::int64_t> due;
    std::size_t left;
  };
  // A marker is due once the step count has reached its target. At step 4 the targets 3, 3 and 4
  // are due and leave as 7, -2, 9, while target 8 stays.
  const Case cases[] = {
      {"nothing waiting", {}, 10, {}, 0},
      {"not yet due", {{5, 1}}, 4, {}, 1},
      {"due exactly at its target", {{5, 1}}, 5, {1}, 0},
      {"several due at once keep their order", {{3, 7}, {3, -2}, {4, 9}, {8, 1}}, 4, {7, -2, 9}, 1},
      {"equal targets, none due", {{6, 1}, {6, 2}}, 5, {}, 2},
      {"target 0 is due before any step", {{0, 42}}, 0, {42}, 0},
  };
  for (const auto& c : cases) {
    PendingMarkers markers;
    for (const auto& [target, id] : c.pushed) markers.push(target, id);
    EXPECT_EQ(markers.take_due(c.step_count), c.due) << c.name;
    EXPECT_EQ(markers.size(), c.left) << c.name;
  }
}

TEST(AsrPendingMarkers, RefusesTheMarkerPastTheBound) {
  PendingMarkers markers;
  for (std::size_t i = 0; i < kMaxPendingMarkers; ++i)
    markers.push(100, static_cast<std::int64_t>(i));
  // The refused push must leave the markers already waiting as they were, which the size check
  // confirms.
  EXPECT_THROW(markers.push(100, -1), Error);
  EXPECT_EQ(markers.size(), kMaxPendingMarkers);
  // Once some are echoed there is room again.
  EXPECT_EQ(markers.take_due(100).size(), kMaxPendingMarkers);
  EXPECT_NO_THROW(markers.push(101, 0));
}

}  // namespace
}  // namespace zorvi::server::asr
