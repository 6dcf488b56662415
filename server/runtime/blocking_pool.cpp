#include "server/runtime/blocking_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace zorvi::server {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable work;
  // Each job with what it keeps alive, taken when it was submitted: a job that waits in the
  // queue while the runtime is torn down still finds it there when it runs.
  struct Job {
    std::function<void()> run;
    std::shared_ptr<void> pinned;
  };
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  bool stopping = false;
  std::function<void()> on_thread_start;
  std::weak_ptr<void> keep_alive;

  // A pool thread: runs jobs until it has been idle for the keep-alive time.
  static void run(const std::shared_ptr<State>& self) {
    if (self->on_thread_start) self->on_thread_start();
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (!self->jobs.empty()) {
        auto job = std::move(self->jobs.front());
        self->jobs.pop_front();
        lock.unlock();
        job.run();
        job = Job{};  // release what the job captured, and then the runtime, outside the lock
        lock.lock();
        continue;
      }
      if (self->stopping) break;
      ++self->idle;
      bool woken = self->work.wait_for(lock, kKeepAlive,
                                       [&] { return self->stopping || !self->jobs.empty(); });
      --self->idle;
      if (!woken) break;
    }
    --self->threads;
  }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::function<void()> on_thread_start,
                           std::weak_ptr<void> keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->on_thread_start = std::move(on_thread_start);
  state_->keep_alive = std::move(keep_alive);
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_all();
}

void BlockingPool::submit(std::function<void()> job) {
  std::shared_ptr<void> pinned = state_->keep_alive.lock();
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(State::Job{std::move(job), std::move(pinned)});
  if (state_->jobs.size() <= state_->idle) {
    lock.unlock();
    state_->work.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // a busy thread takes it when done
  ++state_->threads;
  lock.unlock();
  try {
    std::thread thread([state = state_] { State::run(state); });
    pthread_setname_np(thread.native_handle(), "blocking");
    thread.detach();
  } catch (const std::system_error& e) {
    std::lock_guard relock(state_->mutex);
    --state_->threads;
    if (state_->threads == 0) {
      state_->jobs.pop_back();
      throw Error("cannot start a blocking thread", e);
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace zorvi::server
