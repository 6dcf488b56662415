/*
 * Checks collect_until_marker, which reads a connection's output for a posted file: it keeps
 * words, word ends and errors, passes over the rest, and stops at a marker, at the channel's end
 * or at a time limit. Messages are queued before the call and the coroutine is run to its end by
 * block_on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/asr_common/posted_collect.h"
#include "server/runtime/runtime.h"

namespace zorvi::server::asr {
namespace {

// Reduces messages to the names of their kinds so that a case can be compared as a list. A kind
// that should have been skipped would appear as other.
std::vector<std::string> types(const std::vector<OutMsg>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    out.push_back(std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, out::Word>) return "Word";
          if constexpr (std::is_same_v<V, out::EndWord>) return "EndWord";
          if constexpr (std::is_same_v<V, out::Error>) return "Error";
          return "other";
        },
        m));
  }
  return out;
}

TEST(PostedCollect, KeepsWordsAndErrorsUntilTheMarkerOrTheEnd) {
  struct Case {
    const char* name;
    std::vector<OutMsg> sent;
    bool close;
    std::vector<std::string> kept;
    bool marker;
  };
  const Case cases[] = {
      {"until the marker",
       {out::Ready{}, out::Step{}, out::Word{"a", 0.1}, out::EndWord{0.2}, out::Marker{0},
        out::Word{"after", 0.3}},
       false,
       {"Word", "EndWord"},
       true},
      {"an emptied slot ends it with its error",
       {out::Ready{}, out::Word{"a", 0.1}, out::EndWord{0.2}, out::Error{"model step failed"}},
       true,
       {"Word", "EndWord", "Error"},
       false},
  };
  Runtime rt(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded_channel<OutMsg>();
    for (const auto& m : c.sent) tx.send(m);
    // The sender moves into a local that dies at the closing brace, which closes the channel;
    // queued messages can still be read. Otherwise tx lives on, and the marker has to end the
    // wait.
    if (c.close) {
      auto gone = std::move(tx);
    }
    const PostedMessages got =
        rt.block_on(collect_until_marker(rx, std::chrono::seconds(30), "timed out"));
    EXPECT_EQ(types(got.messages), c.kept);
    EXPECT_EQ(got.marker, c.marker);
  }
}

TEST(PostedCollect, GivesUpAtItsLimit) {
  Runtime rt(1);
  auto [tx, rx] = unbounded_channel<OutMsg>();
  // A Step neither counts as a result nor ends the wait, and the sender stays open, so just the 20
  // ms limit can end this call.
  tx.send(out::Step{});
  try {
    rt.block_on(
        collect_until_marker(rx, std::chrono::milliseconds(20), "timed out waiting for the model"));
    FAIL() << "no timeout";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for the model");
  }
}

}  // namespace
}  // namespace zorvi::server::asr
