#pragma once
// Whether the client of a request is still there to take its reply. The connection marks it
// gone when the peer closes or resets it, or (HTTP/2) resets the request's stream; a handler
// asks before starting costly work, or waits for it beside that work.

#include <memory>

#include "server/runtime/asio.h"
#include "server/runtime/wait_list.h"

namespace zorvi::server {

class ClientPresence {
 public:
  ClientPresence() : core_(std::make_shared<Core>()) {}

  bool gone() const {
    std::lock_guard lock(core_->mutex);
    return core_->gone;
  }

  // Wakes every waiter; later calls do nothing.
  void mark_gone() {
    detail::WaitList::Woken woken;
    std::lock_guard lock(core_->mutex);
    core_->gone = true;
    core_->take_all(0, woken);
  }

  // Returns once the client is gone; cancellable (first_of, with_timeout).
  asio::awaitable<void> wait_gone() const {
    auto core = core_;
    co_await core->async_wait(
        0, 0, [&] { return core->gone; }, asio::use_awaitable);
  }

 private:
  struct Core : detail::WaitList {
    bool gone = false;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace zorvi::server
