/*
 * Exercises the runtime's ways of passing values between tasks and threads: unbounded, bounded and
 * blocking channels, and the oneshot. A typical case makes a sender and receiver pair, moves the
 * ends into a coroutine run by block_on or into a thread, and compares what arrived with an exact
 * list. An end is closed by moving it into a local of a small inner scope, so that it dies at a
 * known point, and the assertions rely on that order. An async receive reports closure as an empty
 * optional, while channel sends, the blocking receive and the oneshot receive throw ChannelClosed.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/runtime/blocking_channel.h"
#include "server/runtime/channel.h"
#include "server/runtime/oneshot.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/runtime/task.h"

namespace zorvi::server {
namespace {

using namespace std::chrono_literals;

TEST(UnboundedChannel, ClosesWhenTheLastSenderGoesAfterDeliveringEverything) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  {
    auto second = tx;  // a second producer keeps the channel open
    tx.send(1);
    {
      // `tx` itself stays in scope until the test returns, so the receive loop below can end only
      // if a moved-from sender no longer keeps the channel open.
      auto moved = std::move(tx);
      moved.send(2);
    }
    second.send(3);
  }
  auto got = rt.block_on([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto item = co_await rx.recv()) out.push_back(*item);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  tx.send("kept");
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  try {
    tx.send("lost");
    FAIL() << "send succeeded";
  } catch (const ChannelClosed& e) {
    EXPECT_STREQ(e.what(), "channel closed");
  }
}

TEST(UnboundedChannel, TryRecvTellsEmptyFromDisconnected) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(rx.try_recv().is_empty());
  tx.send(7);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), 7);
  tx.send(8);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 8);  // queued items outlive the senders
  EXPECT_TRUE(rx.try_recv().is_disconnected());
}

TEST(UnboundedChannel, ReceiverWakesForItemsFromBlockingThreads) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  // The thread's closure owns the only live sender. It is destroyed once the loop is done, which
  // closes the channel and ends the receive loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  int count = rt.block_on([](Receiver<int> rx) -> asio::awaitable<int> {
    int n = 0;
    while (auto item = co_await rx.recv()) {
      // `n` is both the count and the next value expected, so a lost, repeated or reordered item
      // gives -1 and not a misleading total.
      if (*item != n) co_return -1;
      ++n;
    }
    co_return n;
  }(std::move(rx)));
  producer.join();
  EXPECT_EQ(count, 1000);
}

TEST(UnboundedChannel, CancelledReceiveLosesNoItem) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto result = rt.block_on(
      [](UnboundedSender<int> tx, Receiver<int> rx) -> asio::awaitable<std::pair<bool, int>> {
        // Nothing is queued and `tx` is still open, so only the time limit can end this receive.
        auto timed_out = co_await with_timeout(rx.recv(), 20ms);
        tx.send(5);
        // If the cancelled receive were still registered, it could take the 5 and leave this one
        // waiting.
        auto next = co_await rx.recv();
        co_return std::pair{!timed_out.has_value(), next.value_or(-1)};
      }(std::move(tx), std::move(rx)));
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 5);
}

TEST(BoundedChannel, FullChannelHoldsTheSenderBack) {
  Runtime rt(2);
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  int held = 3;
  EXPECT_EQ(tx.try_send(held), TrySend::Full);
  auto got = rt.block_on([](Sender<int> tx, Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    // While full, a send cannot finish; the cancelled send leaves nothing behind.
    auto blocked = co_await first_of(tx.send(99), sleep_for(30ms));
    // The timer is the second argument, so its win puts index 1 at the front of the list, ahead of
    // the received items.
    out.push_back(static_cast<int>(blocked.index));
    // The sender is a parameter, not a capture: the closure dies at the end of this statement, but
    // the coroutine keeps its own parameters.
    auto waiting =
        spawn(co_await asio::this_coro::executor, [](Sender<int> tx) -> asio::awaitable<void> {
          co_await tx.send(3);
          co_await tx.send(4);
        }(tx));
    for (int i = 0; i < 4; ++i) out.push_back(*co_await rx.recv());
    co_await waiting.join();
    // This coroutine's `tx` is still open, so a drained channel reads as empty, not disconnected.
    // The full list is then index 1, items 1 to 4, and 0.
    out.push_back(rx.try_recv().is_empty() ? 0 : -1);
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 1, 2, 3, 4, 0}));
}

TEST(BoundedChannel, WaitingSenderFailsWhenTheReceiverGoes) {
  Runtime rt(2);
  auto [tx, rx] = bounded_channel<int>(1);
  tx.try_send(1);
  auto outcome = rt.block_on([](Sender<int> tx, Receiver<int> rx) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto sending =
        spawn(ex, [](Sender<int> tx) -> asio::awaitable<void> { co_await tx.send(2); }(tx));
    // Gives the spawned send time to park on the full channel, so that closing has to wake a
    // waiting sender.
    co_await sleep_for(10ms);
    { auto gone = std::move(rx); }
    try {
      co_await sending.join();
    } catch (const ChannelClosed& e) {
      co_return e.what();
    }
    co_return "sent";
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(outcome, "channel closed");
}

TEST(BlockingChannel, CarriesWorkToABlockingThreadAndReportsDisconnection) {
  Runtime rt(2);
  auto [tx, rx] = blocking_channel<int>();
  auto consumer = spawn_blocking(rt.blocking(), [rx = std::move(rx)]() mutable {
    std::vector<int> got;
    try {
      // The loop has no exit but the exception, so the last entry records how it ended: -1 for the
      // expected message, -2 for another.
      for (;;) got.push_back(rx.recv());
    } catch (const ChannelClosed& e) {
      got.push_back(std::string(e.what()) == "receiving on a closed channel" ? -1 : -2);
    }
    return got;
  });
  auto got =
      rt.block_on([](BlockingSender<int> tx,
                     JoinHandle<std::vector<int>> consumer) -> asio::awaitable<std::vector<int>> {
        auto other = tx;
        tx.send(1);
        other.send(2);
        { auto a = std::move(tx), b = std::move(other); }
        // Both senders must be gone before this join, because the consumer returns only on
        // disconnection.
        co_return co_await consumer.join();
      }(std::move(tx), consumer));
  EXPECT_EQ(got, (std::vector<int>{1, 2, -1}));
}

TEST(BlockingChannel, TryRecvAndSendToAGoneReceiver) {
  auto [tx, rx] = blocking_channel<int>();
  EXPECT_TRUE(rx.try_recv().is_empty());
  tx.send(4);
  EXPECT_EQ(rx.try_recv().value(), 4);
  EXPECT_FALSE(tx.is_disconnected());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_disconnected());
  try {
    tx.send(5);
    FAIL() << "send succeeded";
  } catch (const ChannelClosed& e) {
    EXPECT_STREQ(e.what(), "sending on a closed channel");
  }
  auto [tx2, rx2] = blocking_channel<int>();
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(rx2.try_recv().is_disconnected());
}

TEST(Oneshot, DeliversOnceOrReportsTheMissingSender) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<std::string>();
  spawn_blocking(rt.blocking(), [tx = std::move(tx)]() mutable { tx.send("embedding"); });
  EXPECT_EQ(rt.block_on(rx.recv()), "embedding");

  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(tx2); }
  try {
    rt.block_on(rx2.recv());
    FAIL() << "received without a sender";
  } catch (const ChannelClosed& e) {
    EXPECT_STREQ(e.what(), "channel closed");
  }

  auto [tx3, rx3] = oneshot<int>();
  { auto gone = std::move(rx3); }
  // Here a missing receiver is reported by the return value, where the channels throw.
  EXPECT_FALSE(tx3.send(1));
}

}  // namespace
}  // namespace zorvi::server
