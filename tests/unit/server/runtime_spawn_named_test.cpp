#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/error.h"
#include "server/logging/capture.h"
#include "server/runtime/blocking_pool.h"
#include "server/runtime/channel.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/runtime/spawn_named.h"

namespace zorvi::server {
namespace {

asio::awaitable<void> succeed() {
  co_return;
}
asio::awaitable<void> fail_with_causes() {
  try {
    throw Error("socket closed");
  } catch (...) {
    throw Error::wrap_current("recv failed");
  }
  co_return;
}

TEST(SpawnNamed, LogsTheEndOfAnAsyncTask) {
  struct Case {
    const char* name;
    bool fails;
    const char* message;
    log::Level level;
  };
  for (const Case& c : {Case{"recv_loop", false, "task completed successfully", log::Level::Info},
                        Case{"send_loop", true, "task failed", log::Level::Error}}) {
    log::CapturedLogs logs;
    Runtime rt(2);
    auto handle = spawn_named(rt.executor(), c.name, c.fails ? fail_with_causes() : succeed());
    rt.block_on([](JoinHandle<void> h) -> asio::awaitable<void> { co_await h.join(); }(handle));
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, "zorvi_server::utils");
    ASSERT_NE(records[0].field("name"), nullptr);
    EXPECT_EQ(*records[0].field("name"), std::string("\"") + c.name + "\"");
    if (c.fails) {
      ASSERT_NE(records[0].field("err"), nullptr);
      EXPECT_EQ(*records[0].field("err"), "recv failed\n\nCaused by:\n    socket closed");
    } else {
      EXPECT_EQ(records[0].field("err"), nullptr);
    }
  }
}

TEST(SpawnNamed, BlockingTaskLogsOnlyFailure) {
  log::CapturedLogs logs;
  Runtime rt(1);
  std::promise<void> ran;
  auto ok = spawn_blocking_named(rt.blocking(), "model_loop", [&] { ran.set_value(); });
  auto bad =
      spawn_blocking_named(rt.blocking(), "model_loop", [] { throw Error("model exploded"); });
  rt.block_on([](JoinHandle<void> a, JoinHandle<void> b) -> asio::awaitable<void> {
    co_await a.join();
    co_await b.join();
  }(ok, bad));
  ran.get_future().get();
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "task failed");
  EXPECT_EQ(*records[0].field("name"), "\"model_loop\"");
  EXPECT_EQ(*records[0].field("err"), "model exploded");
}

TEST(SpawnNamed, CurrentRuntimeIsFoundFromItsThreads) {
  Runtime rt(1);
  bool same = rt.block_on([](Runtime* expected) -> asio::awaitable<bool> {
    co_return &Runtime::current() == expected;
  }(&rt));
  EXPECT_TRUE(same);
  EXPECT_THROW(Runtime::current(), Error);
}

TEST(SpawnNamed, AbortedTaskLogsNothingAndJoinSaysCancelled) {
  // The task may be parked in a timer or in one of the runtime's own waits.
  auto on_timer = []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  };
  auto on_channel = [](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); };
  for (int which = 0; which < 2; ++which) {
    log::CapturedLogs logs;
    Runtime rt(2);
    auto [tx, rx] = unbounded_channel<int>();
    auto handle = spawn_named(rt.executor(), "recv_loop",
                              which == 0 ? on_timer() : on_channel(std::move(rx)));
    handle.abort();
    bool cancelled = rt.block_on([](JoinHandle<void> h) -> asio::awaitable<bool> {
      try {
        co_await h.join();
      } catch (const TaskCancelled&) {
        co_return true;
      }
      co_return false;
    }(handle));
    EXPECT_TRUE(cancelled) << which;
    EXPECT_TRUE(logs.records().empty()) << which;
  }
}

}  // namespace
}  // namespace zorvi::server

namespace zorvi::server {
namespace {

// A task spawned from a task must not share its parent's strand: here the parent blocks its
// thread until the child has run, which only works when the two can run side by side.
TEST(Spawn, ChildTaskRunsBesideItsParent) {
  Runtime rt(2);
  bool child_ran = rt.block_on([]() -> asio::awaitable<bool> {
    std::promise<void> ran;
    auto child = spawn(co_await asio::this_coro::executor,
                       [](std::promise<void>& ran) -> asio::awaitable<void> {
                         co_await sleep_for(std::chrono::milliseconds(1));  // resumed later
                         ran.set_value();
                       }(ran));
    bool ok = ran.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    co_await child.join();
    co_return ok;
  }());
  EXPECT_TRUE(child_ran);
}

TEST(Spawn, JoinGivesTheResultOrTheException) {
  Runtime rt(2);
  auto outcome = rt.block_on([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto value = spawn(ex, []() -> asio::awaitable<std::string> { co_return "words"; }());
    auto failing = spawn(ex, []() -> asio::awaitable<int> {
      throw Error("max step-idx reached");
      co_return 0;
    }());
    std::string out = co_await value.join();
    try {
      co_await failing.join();
    } catch (const Error& e) {
      out += std::string(" / ") + e.what();
    }
    co_return out;
  }());
  EXPECT_EQ(outcome, "words / max step-idx reached");
}

// What a job keeps alive is taken when it is submitted: a job still queued when the runtime
// (here `owner`) is released finds it there when it runs, and it goes after the job.
TEST(BlockingPool, AQueuedJobKeepsItsRuntimeFromSubmissionToItsEnd) {
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watched = owner;
  BlockingPool pool(1, {}, std::weak_ptr<void>(owner));  // one thread: the second job waits
  std::promise<void> release_first;
  std::promise<bool> second_saw_owner;
  pool.submit([first = release_first.get_future().share()] { first.wait(); });
  pool.submit([&] { second_saw_owner.set_value(!watched.expired()); });
  owner.reset();
  release_first.set_value();
  auto saw = second_saw_owner.get_future();
  ASSERT_EQ(saw.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(saw.get());
  for (int i = 0; i < 3000 && !watched.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watched.expired());
}

// A runtime destroyed while tasks on its I/O loops wait for tasks on its workers, and the
// other way round: tearing down one scheduler must not touch another that is already gone.
TEST(Runtime, DestroyedWhileTasksWaitAcrossLoopsAndWorkers) {
  for (int round = 0; round < 20; ++round) {
    Runtime rt(2);
    auto nap = []() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); };
    auto waiter = [nap](Executor other) -> asio::awaitable<void> {
      co_await asio::co_spawn(asio::make_strand(other), nap(), asio::use_awaitable);
    };
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(asio::make_strand(rt.next_loop()), waiter(rt.executor()), asio::detached);
      asio::co_spawn(asio::make_strand(rt.executor()), waiter(rt.next_loop()), asio::detached);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SUCCEED();
}

}  // namespace
}  // namespace zorvi::server
