#include "server/runtime/runtime.h"

#include <pthread.h>

#include <boost/asio/strand.hpp>
#include <string>

#include "base/error.h"

namespace zorvi::server {
namespace {
thread_local Runtime* t_current = nullptr;
}  // namespace

Runtime::Core::Core(int concurrency, std::size_t num_loops) : io(concurrency) {
  for (std::size_t i = 0; i < num_loops; ++i) {
    loops.push_back(std::make_unique<Scheduler>(1));
  }
}

Runtime::Core::~Core() {
  // Dropping a handler can post another into a scheduler already drained (a task's frame is
  // destroyed on its own executor), so drain every one a few times: each pass empties what
  // the one before posted, and a chain is as deep as tasks are nested.
  constexpr int kPasses = 4;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (auto& loop : loops) loop->shutdown();
    io.shutdown();
  }
}

Runtime::Runtime(std::size_t num_workers, std::size_t max_blocking_threads)
    : core_(std::make_shared<Core>(static_cast<int>(num_workers == 0 ? 1 : num_workers),
                                   num_workers == 0 ? 1 : num_workers)),
      blocking_(
          max_blocking_threads, [this] { t_current = this; }, core_) {
  if (num_workers == 0) num_workers = 1;
  work_.push_back(asio::make_work_guard(core_->io));
  for (auto& loop : core_->loops) work_.push_back(asio::make_work_guard(*loop));
  auto start = [this](std::vector<std::thread>& threads, asio::io_context& io, std::string name) {
    threads.emplace_back([this, &io] {
      t_current = this;
      io.run();
    });
    pthread_setname_np(threads.back().native_handle(), name.substr(0, 15).c_str());
  };
  try {
    threads_.reserve(num_workers);
    loop_threads_.reserve(num_workers);
    for (std::size_t i = 0; i < num_workers; ++i) {
      start(threads_, core_->io, "worker-" + std::to_string(i));
    }
    for (std::size_t i = 0; i < core_->loops.size(); ++i) {
      start(loop_threads_, *core_->loops[i], "io-loop-" + std::to_string(i));
    }
  } catch (const std::exception& e) {
    stop_and_join();
    throw Error("Failed building the Runtime", e);
  }
}

Runtime::~Runtime() {
  stop_and_join();
}

void Runtime::stop_and_join() {
  work_.clear();
  core_->io.stop();
  for (auto& loop : core_->loops) loop->stop();
  for (auto* threads : {&threads_, &loop_threads_}) {
    for (auto& t : *threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // destroyed from one of its own threads: cannot join ourselves
      } else if (t.joinable()) {
        t.join();
      }
    }
    threads->clear();
  }
}

Executor Runtime::next_loop() {
  const std::size_t i = next_loop_.fetch_add(1, std::memory_order_relaxed);
  return core_->loops[i % core_->loops.size()]->get_executor();
}

std::size_t Runtime::default_num_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime& Runtime::current() {
  if (t_current == nullptr) throw Error("not on a thread of the runtime");
  return *t_current;
}

Runtime* Runtime::find_current() {
  return t_current;
}

}  // namespace zorvi::server
