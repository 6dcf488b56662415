#include "server/runtime/runtime.h"

#include <pthread.h>

#include <boost/asio/strand.hpp>
#include <string>

#include "base/error.h"

namespace zorvi::server {
namespace {
thread_local Runtime* t_current = nullptr;
}  // namespace

Runtime::Runtime(std::size_t num_workers, std::size_t max_blocking_threads)
    : core_(std::make_shared<Core>(static_cast<int>(num_workers == 0 ? 1 : num_workers))),
      work_(asio::make_work_guard(core_->io)),
      blocking_(
          max_blocking_threads, [this] { t_current = this; }, core_) {
  if (num_workers == 0) num_workers = 1;
  try {
    threads_.reserve(num_workers);
    for (std::size_t i = 0; i < num_workers; ++i) {
      threads_.emplace_back([this] {
        t_current = this;
        core_->io.run();
      });
      std::string name = "worker-" + std::to_string(i);
      pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
    }
  } catch (const std::exception& e) {
    work_.reset();
    core_->io.stop();
    for (auto& t : threads_) t.join();
    throw Error("Failed building the Runtime", e);
  }
}

Runtime::~Runtime() {
  work_.reset();
  core_->io.stop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed from one of its own workers: cannot join ourselves
    } else {
      t.join();
    }
  }
}

std::size_t Runtime::default_num_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime& Runtime::current() {
  if (t_current == nullptr) throw Error("not on a thread of the runtime");
  return *t_current;
}

}  // namespace zorvi::server
