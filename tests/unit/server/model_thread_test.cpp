#include "server/session/model_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"

namespace zorvi::server {
namespace {

using namespace std::chrono_literals;

// Jobs from several coroutines, each resumed on whichever worker is free, all run on one thread,
// and each caller's jobs in the order it sent them.
TEST(ModelThread, RunsEveryJobOnOneThreadInTheOrderOfEachCaller) {
  Runtime rt(4);
  ModelThread model("model_loop", rt.blocking());
  struct Seen {
    std::thread::id thread;
    int caller, index;
  };
  auto seen = std::make_shared<std::vector<Seen>>();  // written on the model thread only
  auto caller = [&](int id) -> asio::awaitable<void> {
    for (int i = 0; i < 25; ++i) {
      auto running = model.run([seen, id, i] {
        seen->push_back({std::this_thread::get_id(), id, i});
        return i * 10 + id;
      });
      const int got = co_await std::move(running);
      EXPECT_EQ(got, i * 10 + id);
      co_await sleep_for(0ms);  // lets another worker take the coroutine
    }
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    auto a = spawn(rt.executor(), caller(1));
    auto b = spawn(rt.executor(), caller(2));
    auto c = spawn(rt.executor(), caller(3));
    co_await a.join();
    co_await b.join();
    co_await c.join();
  }());
  ASSERT_EQ(seen->size(), 75u);
  std::set<std::thread::id> threads;
  std::vector<int> next(4, 0);
  for (const Seen& s : *seen) {
    threads.insert(s.thread);
    EXPECT_EQ(s.index, next[s.caller]++) << "caller " << s.caller;
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A job's exception reaches its caller with its causes, and the thread serves the next job.
TEST(ModelThread, HandsAJobsErrorToItsCallerAndGoesOn) {
  Runtime rt(2);
  ModelThread model("decode_loop", rt.blocking());
  std::vector<std::string> chain;
  try {
    rt.block_on(model.run([]() -> int {
      try {
        throw Error("code 2048 is out of range");
      } catch (...) {
        throw Error::wrap_current("decode failed");
      }
    }));
  } catch (const Error& e) {
    chain = Error::chain_of(e);
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"decode failed", "code 2048 is out of range"}));
  bool ran = false;
  rt.block_on(model.run([&ran] { ran = true; }));
  EXPECT_TRUE(ran);
}

// A caller that stops waiting (its session timed out) leaves its job to finish alone; so does a
// ModelThread destroyed with a job running, and nothing runs after that job.
TEST(ModelThread, AJobOutlivesACallerThatStoppedWaitingAndItsModelThread) {
  Runtime rt(2);
  auto model = std::make_unique<ModelThread>("model_loop", rt.blocking());
  auto gate = std::make_shared<std::promise<void>>();
  auto open = gate->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  const FirstDone first = rt.block_on([&]() -> asio::awaitable<FirstDone> {
    auto waiting = model->run([open, finished] {
      open.wait();
      finished->set_value();
    });
    co_return co_await first_of(std::move(waiting), sleep_for(20ms));
  }());
  EXPECT_EQ(first.index, 1u);  // the caller gave up first
  model.reset();
  gate->set_value();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace zorvi::server
