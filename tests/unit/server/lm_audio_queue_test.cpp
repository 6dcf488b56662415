// The audio channel's budget: past it the sender waits until the receiver has used enough,
// and every payload arrives once, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/error.h"
#include "server/lm/audio_queue.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/runtime/task.h"

namespace zorvi::server::lm {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBudget = 64 * 1024;

std::vector<std::uint8_t> payload(std::size_t size, std::uint8_t fill) {
  return std::vector<std::uint8_t>(size, fill);
}

TEST(LmAudioQueue, SenderWaitsPastTheBudgetAndNothingIsLost) {
  Runtime rt(2);
  auto channel = audio_queue(kBudget);
  auto sent = std::make_shared<std::atomic<int>>(0);
  const auto result = rt.block_on(
      [](AudioQueueSender tx, Receiver<QueuedAudio> rx,
         std::shared_ptr<std::atomic<int>> sent) -> asio::awaitable<std::vector<std::uint8_t>> {
        const auto executor = co_await asio::this_coro::executor;
        auto sender =
            spawn(executor,
                  [](AudioQueueSender tx,
                     std::shared_ptr<std::atomic<int>> sent) -> asio::awaitable<void> {
                    for (std::uint8_t i = 0; i < 6; ++i) {
                      co_await tx.send(payload(24 * 1024, i));  // two fit, the third waits
                      ++*sent;
                    }
                  }(std::move(tx), sent));
        // Without a receiver taking anything, the sender stops at the budget for good.
        co_await sleep_for(50ms);
        EXPECT_LE(sent->load(), 2);
        std::vector<std::uint8_t> order;
        while (auto item = co_await rx.recv()) {
          EXPECT_EQ(item->bytes.size(), 24u * 1024);
          order.push_back(item->bytes.front());
        }
        co_await sender.join();
        co_return order;
      }(std::move(channel.first), std::move(channel.second), sent));
  EXPECT_EQ(result, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sent->load(), 6);
}

TEST(LmAudioQueue, WaitingSenderFailsOnceTheReceiverHasGone) {
  Runtime rt(2);
  auto channel = audio_queue(kBudget);
  EXPECT_THROW(
      rt.block_on([](AudioQueueSender tx, Receiver<QueuedAudio> rx) -> asio::awaitable<void> {
        co_await tx.send(payload(kBudget, 1));  // the whole budget
        const auto executor = co_await asio::this_coro::executor;
        auto drop = spawn(executor, [](Receiver<QueuedAudio> rx) -> asio::awaitable<void> {
          co_await sleep_for(20ms);
          (void)rx;  // gone: its queue, and the budget it held, are released
        }(std::move(rx)));
        co_await tx.send(payload(1, 2));
      }(std::move(channel.first), std::move(channel.second))),
      Error);
}

}  // namespace
}  // namespace zorvi::server::lm
