// The session supervisor: each loop's end reported once and in the order they end, the cap as
// an end of its own, errors of unnamed loops handed over, and every loop owned to its end.
#include "server/session/session_loops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/error.h"
#include "server/logging/capture.h"
#include "server/runtime/channel.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"

namespace zorvi::server {
namespace {

using namespace std::chrono_literals;

// A loop of known length for the supervisor to watch. A failing one throws only after its wait, so
// its error arrives at the same moment as its end.
asio::awaitable<void> sleep_then(std::chrono::milliseconds wait, bool fail) {
  co_await sleep_for(wait);
  if (fail) throw Error("loop failed");
}

// Ends once `release` closes.
asio::awaitable<void> wait_closed(Receiver<int> release) {
  for (;;) {
    const std::optional<int> next = co_await release.recv();
    if (!next) co_return;
  }
}

TEST(SessionLoops, ReportsEachEndOnceInTheOrderTheyEnd) {
  Runtime rt(2);
  std::vector<std::size_t> order;
  std::vector<bool> failed;
  // The closure is a temporary, but its captures stay valid: it lives until this statement is
  // over, and block_on returns only when the coroutine has finished.
  rt.block_on([&]() -> asio::awaitable<void> {
    SessionLoops loops(co_await asio::this_coro::executor);
    // Start order deliberately differs from end order: delays of 60, 5 and 30 ms must be reported
    // as fast, mid, slow.
    const auto slow = loops.start_unnamed(sleep_then(60ms, false));
    const auto fast = loops.start_unnamed(sleep_then(5ms, true));
    const auto mid = loops.start_unnamed(sleep_then(30ms, false));
    while (!loops.all_ended()) {
      const SessionLoops::End end = co_await loops.next_end();
      order.push_back(end.index);
      failed.push_back(end.error != nullptr);
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{fast, mid, slow}));
  }());
  EXPECT_EQ(failed, (std::vector<bool>{true, false, false}));
}

TEST(SessionLoops, TheCapEndsTheWaitWithoutStoppingTheLoops) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto channel = unbounded_channel<int>();  // no structured binding in a coroutine (g++ 12)
    // Wrapped in an optional so that the sender can be destroyed at a chosen point with reset().
    std::optional<UnboundedSender<int>> tx(std::move(channel.first));
    SessionLoops loops(co_await asio::this_coro::executor);
    const auto held = loops.start_unnamed(wait_closed(std::move(channel.second)));
    loops.set_cap(10ms);
    // The loop cannot end while `tx` is alive, so the 10 ms cap is the only thing that can finish
    // this wait.
    const SessionLoops::End first = co_await loops.next_end();
    EXPECT_EQ(first.index, SessionLoops::kCap);
    EXPECT_FALSE(loops.ended(held));
    // Closing the channel lets wait_closed return, so the next end must be the loop's own.
    tx.reset();
    const SessionLoops::End second = co_await loops.next_end();
    EXPECT_EQ(second.index, held);
    EXPECT_TRUE(loops.all_ended());
  }());
}

TEST(SessionLoops, NamedLoopsLogTheirEndAndJoinAllWaitsForEveryOne) {
  log::CapturedLogs logs;
  Runtime rt(2);
  bool joined = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    SessionLoops loops(co_await asio::this_coro::executor);
    const auto ok = loops.start("recv_loop", sleep_then(5ms, false));
    const auto bad = loops.start("send_loop", sleep_then(20ms, true));
    loops.set_cap(1h);  // join_all no longer waits for it
    const SessionLoops::End first = co_await loops.next_end();
    EXPECT_EQ(first.index, ok);
    EXPECT_EQ(first.error, nullptr);
    // The failing loop's end is never fetched with next_end; join_all must wait for it all the
    // same, and must not wait out the hour-long cap.
    co_await loops.join_all();
    EXPECT_TRUE(loops.ended(bad));
    joined = true;
  }());
  EXPECT_TRUE(joined);
  std::vector<std::string> messages;
  for (const auto& r : logs.records()) messages.push_back(r.message);
  // The order follows the 5 and 20 ms delays, and the cap adds no record of its own.
  EXPECT_EQ(messages, (std::vector<std::string>{"task completed successfully", "task failed"}));
}

TEST(SessionLoops, AnAbortedLoopEnds) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    SessionLoops loops(co_await asio::this_coro::executor);
    const auto forever = loops.start_unnamed(sleep_then(1h, false));
    loops.abort(forever);
    // Without the abort this would wait for an hour. An aborted loop is still reported, with an
    // error set, so it can be told from a normal finish.
    const SessionLoops::End end = co_await loops.next_end();
    EXPECT_EQ(end.index, forever);
    EXPECT_NE(end.error, nullptr);
  }());
}

}  // namespace
}  // namespace zorvi::server
