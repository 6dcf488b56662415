/*
 * Checks the tools tasks use to coordinate: broadcast channels, the async semaphore and mutex, and
 * the first_of and with_timeout races. Most cases run a coroutine through block_on and hand back a
 * compact result, such as a list, an index or a pair, for the test thread to compare. Shared
 * objects often live in the outer coroutine's frame and reach child tasks by reference, so the
 * children must be joined before that frame ends. In the races, delays of a few milliseconds are
 * meant to win and ten-second ones to lose, so a passing run stays short.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "server/runtime/broadcast.h"
#include "server/runtime/channel.h"
#include "server/runtime/oneshot.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/runtime/sync.h"
#include "server/runtime/task.h"

namespace zorvi::server {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  Runtime rt(2);
  auto [tx, first] = broadcast<int>(10);
  tx.send(1);
  auto late = tx.subscribe();
  // The return value counts the receivers: `first` and `late`. Only `first` was there for the 1,
  // which is why the two lists below differ.
  EXPECT_EQ(tx.send(2), 2u);
  { auto gone = std::move(tx); }
  auto drain = [](BroadcastReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto got = co_await rx.recv();
      // Closure is reported only after the buffered values have been read, so both drains still
      // get their items although the sender is already gone.
      if (got.is_closed()) break;
      out.push_back(got.has_value() ? got.value() : -1);
    }
    co_return out;
  };
  EXPECT_EQ(rt.block_on(drain(std::move(first))), (std::vector<int>{1, 2}));
  EXPECT_EQ(rt.block_on(drain(std::move(late))), (std::vector<int>{2}));
}

TEST(Broadcast, LaggingReceiverIsToldWhatItMissedAndGoesOnFromTheOldestKept) {
  Runtime rt(2);
  auto [tx, rx] = broadcast<int>(3);
  for (int i = 0; i < 8; ++i) tx.send(i);  // 0..4 are overwritten
  auto events =
      rt.block_on([](BroadcastReceiver<int> rx) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // Four receives fit exactly: the lag report uses one without giving a value, then 5, 6 and
        // 7 follow. A fifth would wait without end, since `tx` is still open. With 8 values sent
        // and room for 3, the number skipped is 8 - 3 = 5.
        for (int i = 0; i < 4; ++i) {
          auto got = co_await rx.recv();
          if (got.is_lagged()) out.push_back("lagged " + std::to_string(got.skipped()));
          if (got.has_value()) out.push_back(std::to_string(got.value()));
        }
        co_return out;
      }(std::move(rx)));
  EXPECT_EQ(events, (std::vector<std::string>{"lagged 5", "5", "6", "7"}));
}

TEST(Broadcast, SendWithoutReceiversKeepsNothing) {
  auto [tx, rx] = broadcast<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto fresh = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  Runtime rt(1);
  tx.send(2);
  // The 1 was sent while nobody listened and `fresh` subscribed after it, so the first value it
  // sees must be 2.
  auto got = rt.block_on(fresh.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), 2);
}

// A receiver that is never read hands out receivers of what is sent from then on.
TEST(Broadcast, ResubscribeStartsAfterTheNewestValue) {
  auto [tx, unread] = broadcast<int>(4);
  tx.send(1);
  // `unread` still has the 1 pending. The new receiver does not inherit that position, so it
  // starts with the 2 sent below.
  auto fresh = unread.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  tx.send(2);
  Runtime rt(1);
  auto got = rt.block_on(fresh.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), 2);
  { auto gone = std::move(fresh); }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, WaitingReceiverWakesOnSendFromAnotherTask) {
  Runtime rt(2);
  auto [tx, rx] = broadcast<std::string>(10);
  auto got = rt.block_on([](BroadcastSender<std::string> tx,
                            BroadcastReceiver<std::string> rx) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto listener =
        spawn(ex, [](BroadcastReceiver<std::string> rx) -> asio::awaitable<std::string> {
          auto got = co_await rx.recv();
          co_return got.has_value() ? got.value() : "none";
        }(std::move(rx)));
    // Lets the listener park in recv first, so that the send has to wake it and not just fill the
    // buffer.
    co_await sleep_for(5ms);
    tx.send("frame");
    co_return co_await listener.join();
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, "frame");
}

TEST(AsyncSemaphore, OnePermitServesWaitersInArrivalOrder) {
  // One worker runs queued work in order, so each waiter is parked before the next starts.
  Runtime rt(1);
  auto order = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore lock(1);
    std::vector<int> order;
    // Taking the only permit before the waiters are spawned forces all five to queue, which makes
    // their arrival order the thing under test.
    auto held = co_await lock.acquire();
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.push_back(spawn(
          ex, [](AsyncSemaphore& lock, std::vector<int>& order, int i) -> asio::awaitable<void> {
            auto permit = co_await lock.acquire();
            order.push_back(i);
            co_await sleep_for(std::chrono::milliseconds(1));  // hold it across a suspension
          }(lock, order, i)));
    }
    // Let every waiter reach its wait (a new task takes a few hops to get going).
    for (int hop = 0; hop < 4; ++hop) co_await asio::post(ex, asio::use_awaitable);
    // Checked before the release: no waiter may have got past acquire while the permit is held
    // here.
    EXPECT_EQ(lock.available_permits(), 0u);
    EXPECT_TRUE(order.empty());
    held.release();
    // The tasks hold references to `lock` and `order`, so this frame must outlive them. Each
    // waiter's permit goes back when its coroutine's locals die, which lets the next one in and
    // brings the count back to 1 at the end.
    for (auto& w : waiters) co_await w.join();
    EXPECT_EQ(lock.available_permits(), 1u);
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncSemaphore, CancelledWaitTakesNoPermitAndDoesNotBlockTheNext) {
  Runtime rt(2);
  auto result = rt.block_on([]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    AsyncSemaphore sem(2);
    auto one = co_await sem.acquire();
    // Wants two while only one is free: gives up after the time limit.
    auto waited = co_await first_of(
        [](AsyncSemaphore& sem) -> asio::awaitable<void> { auto p = co_await sem.acquire(2); }(sem),
        sleep_for(20ms));
    // A cancelled request for two that still held its place in the queue, or had taken the free
    // permit, would make this fail.
    auto again = sem.try_acquire(1);  // the free permit is still free
    // `one` and `again` are both alive here, so 2 - 1 - 1 leaves 0 permits. The 99 marks a failed
    // try_acquire, and index 1 says the timer won.
    co_return std::pair{waited.index, again ? sem.available_permits() : 99};
  }());
  EXPECT_EQ(result.first, 1u);
  EXPECT_EQ(result.second, 0u);
}

TEST(AsyncMutex, KeepsConcurrentTasksOutOfEachOther) {
  // Four workers let the eight tasks run in parallel, so exclusion has to come from the mutex and
  // not from a single thread.
  Runtime rt(4);
  int total = rt.block_on([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex<int> counter(0);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.push_back(spawn(ex,
                            [](AsyncMutex<int>& counter, std::atomic<int>& inside,
                               std::atomic<bool>& overlap) -> asio::awaitable<void> {
                              for (int i = 0; i < 50; ++i) {
                                auto guard = co_await counter.lock();
                                // fetch_add returns the count before the increment, so anything
                                // but 0 means another task is already inside.
                                if (inside.fetch_add(1) != 0) overlap = true;
                                // Reading here and writing after the suspension leaves a gap where
                                // an update could be lost: without the lock, two tasks could both
                                // read 10 and both write 11.
                                int seen = *guard;
                                co_await sleep_for(0ms);  // hold the lock across a suspension
                                *guard = seen + 1;
                                // Must come before the guard dies at the end of the iteration;
                                // otherwise the next owner could enter while the count is still 1
                                // and report a false overlap.
                                inside.fetch_sub(1);
                              }
                            }(counter, inside, overlap)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_FALSE(overlap.load());
    co_return *co_await counter.lock();
  }());
  // 8 tasks times 50 increments; a lost update would make the total smaller.
  EXPECT_EQ(total, 400);
}

TEST(FirstOf, TimerEndsALoopThatNeverFinishesAndCancelsIt) {
  Runtime rt(2);
  auto [index, loop_saw_cancel] =
      rt.block_on([]() -> asio::awaitable<std::pair<std::size_t, bool>> {
        bool cancelled = false;
        auto forever = [](bool& cancelled) -> asio::awaitable<void> {
          try {
            for (;;) co_await sleep_for(1ms);
          } catch (const boost::system::system_error& e) {
            // Cancellation reaches the loop as an operation_aborted error thrown from the sleep it
            // is waiting in.
            cancelled = e.code() == asio::error::operation_aborted;
            // Rethrown so that the loop really ends; swallowing the error would make it look like
            // a normal finish.
            throw;
          }
        };
        auto done = co_await first_of(forever(cancelled), sleep_for(20ms));
        co_return std::pair{done.index, cancelled};  // the loop has ended before first_of returned
      }());
  EXPECT_EQ(index, 1u);
  EXPECT_TRUE(loop_saw_cancel);
}

TEST(FirstOf, ReportsWhichTaskEndedAndItsErrorWhileOthersKeepRunning) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<int>();
  auto outcome =
      rt.block_on([](OneshotSender<int> tx,
                     OneshotReceiver<int> rx) -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> out;
        auto waiting = spawn(ex, [](OneshotReceiver<int> rx) -> asio::awaitable<int> {
          co_return co_await rx.recv();
        }(std::move(rx)));
        auto failing = spawn(ex, []() -> asio::awaitable<void> {
          co_await sleep_for(5ms);
          throw Error("send loop err");
        }());
        // The race is between joins, not the tasks themselves, so losing cancels only the wait on
        // `waiting`. The timer is a limit in case neither task ends.
        auto done = co_await first_of(waiting.join(), failing.join(), sleep_for(10s));
        out.push_back(std::to_string(done.index));
        try {
          // first_of hands over the winner's exception in its result instead of throwing it, so it
          // is rethrown here to read the message.
          if (done.error) std::rethrow_exception(done.error);
        } catch (const Error& e) {
          out.push_back(e.what());
        }
        // The task whose join was cancelled is still alive and finishes normally.
        tx.send(42);
        // Shows that a handle can be joined again after an earlier join on it was cancelled.
        out.push_back(std::to_string(co_await waiting.join()));
        co_return out;
      }(std::move(tx), std::move(rx)));
  EXPECT_EQ(outcome, (std::vector<std::string>{"1", "send loop err", "42"}));
}

TEST(WithTimeout, GivesTheResultOrNothingWhenTimeIsUp) {
  Runtime rt(2);
  auto [fast, slow] =
      rt.block_on([]() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
        auto value_after = [](std::chrono::milliseconds d, int v) -> asio::awaitable<int> {
          co_await sleep_for(d);
          co_return v;
        };
        auto fast = co_await with_timeout(value_after(0ms, 1), 10s);
        // The limit is far shorter than the work, so the inner sleep has to be cancelled for this
        // to return after about 10 ms.
        auto slow = co_await with_timeout(value_after(10s, 2), 10ms);
        co_return std::pair{fast, slow};
      }());
  EXPECT_EQ(fast, 1);
  EXPECT_EQ(slow, std::nullopt);
}

}  // namespace
}  // namespace zorvi::server

namespace zorvi::server {
namespace {

// A coroutine started straight on the scheduler (not a task) may use first_of as well.
TEST(FirstOf, WorksOutsideATask) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  tx.send(3);
  // Uses asio's co_spawn directly, so no task from spawn or block_on surrounds the race. The
  // future is waited for on the test thread, which leaves both workers free.
  auto future = asio::co_spawn(
      rt.executor(),
      [](Receiver<int> rx) -> asio::awaitable<std::size_t> {
        std::optional<int> got;
        auto take = [](Receiver<int>& rx, std::optional<int>& got) -> asio::awaitable<void> {
          got = co_await rx.recv();
        };
        // The 3 is already queued, so `take` can finish at once and win with index 0. It passes
        // the item out through `got`, and 99 below would mean that the wrong value, or none,
        // arrived.
        auto done = co_await first_of(take(rx, got), sleep_for(std::chrono::seconds(10)));
        co_return got == 3 ? done.index : 99;
      }(std::move(rx)),
      asio::use_future);
  EXPECT_EQ(future.get(), 0u);
}

}  // namespace
}  // namespace zorvi::server
