#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "server/logging/capture.h"
#include "server/runtime/runtime.h"
#include "server/session/slot_retry.h"

namespace zorvi::server {
namespace {

// Attempts made, what the request got, and the errors logged, for a slot that frees after
// `free_after` attempts (never when negative) or an acquisition that throws.
TEST(SlotRetry, TriesAtMostRetriesPlusOneTimesThenGivesUp) {
  struct Case {
    int free_after;
    bool throws;
    int attempts;
    std::string outcome;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {0, false, 1, "slot 7", {}},
      {3, false, 4, "slot 7", {}},
      {5, false, 6, "slot 7", {}},  // the last retry still takes it
      {-1, false, 6, "no free channels", {"no free channels after 5 tries"}},
      {0, true, 1, "slot table closed", {"no free channels"}},
  };
  Runtime rt(2);
  for (const Case& c : cases) {
    log::CapturedLogs logs;
    int attempts = 0;
    auto try_acquire = [&]() -> std::optional<int> {
      ++attempts;
      if (c.throws) throw Error("slot table closed");
      if (c.free_after >= 0 && attempts > c.free_after) return 7;
      return std::nullopt;
    };
    std::string outcome;
    try {
      const int slot = rt.block_on(acquire_slot_with_retry(
          "zorvi_server", try_acquire, SlotRetry{5, std::chrono::milliseconds(1)}));
      outcome = "slot " + std::to_string(slot);
    } catch (const Error& e) {
      outcome = e.what();
    }
    std::vector<std::string> errors;
    for (const auto& r : logs.records()) {
      if (r.level == log::Level::Error) errors.push_back(r.message);
    }
    EXPECT_EQ(attempts, c.attempts) << c.free_after;
    EXPECT_EQ(outcome, c.outcome) << c.free_after;
    EXPECT_EQ(errors, c.errors) << c.free_after;
  }
}

}  // namespace
}  // namespace zorvi::server
