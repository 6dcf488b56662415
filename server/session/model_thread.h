#pragma once
// One thread of the blocking pool that runs a session's model work, call after call, so that
// work stays on one thread however the session's coroutine moves between the runtime's workers:
//
//   ModelThread model("decode_loop", Runtime::current().blocking());
//   auto samples = co_await model.run([decode, codes] { return decode(codes); });
//
// The tensor library's kernel threads belong to the thread that starts them. Steps run on
// whichever worker resumes the coroutine give each worker a team of its own, and once the process
// holds more kernel threads than cores the teams sleep between kernels instead of spinning: a
// relay producer's codec decode took 30 ms a frame that way against 11 ms on one thread.
//
// From its first job on, the thread holds a share of the cores (KernelThreadShare), so the
// model threads of sessions side by side do not start more kernel threads than there are cores.
//
// A job's result, or its exception, reaches the caller of `run`. Jobs own what they use: a caller
// that goes while its job runs leaves the job to finish alone. The thread ends once the
// ModelThread is gone and its queued jobs are done, and lets its kernel threads go then.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "model/cpu_threads.h"
#include "server/runtime/asio.h"
#include "server/runtime/blocking_channel.h"
#include "server/runtime/blocking_pool.h"
#include "server/runtime/oneshot.h"
#include "server/runtime/spawn_named.h"

namespace zorvi::server {

class ModelThread {
 public:
  ModelThread(std::string name, BlockingPool& pool) {
    auto [tx, rx] = blocking_channel<std::function<void()>>();
    jobs_.emplace(std::move(tx));
    spawn_blocking_named(pool, std::move(name), [rx = std::move(rx)]() mutable {
      KernelThreadShare cores;
      for (;;) {
        std::function<void()> job;
        try {
          job = rx.recv();
        } catch (const ChannelClosed&) {
          // The owner is gone and every job is done: the pool thread idles without a team.
          release_kernel_threads();
          return;
        }
        cores.apply();
        job();
      }
    });
  }
  ModelThread(const ModelThread&) = delete;
  ModelThread& operator=(const ModelThread&) = delete;

  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F job) {
    using T = std::invoke_result_t<F&>;
    auto [tx, rx] = oneshot<Outcome<T>>();
    // std::function copies its callable: the move-only reply sender is shared.
    auto reply = std::make_shared<OneshotSender<Outcome<T>>>(std::move(tx));
    jobs_->send([reply, job = std::move(job)]() mutable {
      Outcome<T> outcome;
      try {
        if constexpr (std::is_void_v<T>) {
          job();
        } else {
          outcome.value.emplace(job());
        }
      } catch (...) {
        outcome.error = std::current_exception();
      }
      reply->send(std::move(outcome));
    });
    auto receiving = rx.recv();
    Outcome<T> outcome = co_await std::move(receiving);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
  }

 private:
  template <class T>
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
  };

  std::optional<BlockingSender<std::function<void()>>> jobs_;
};

}  // namespace zorvi::server
