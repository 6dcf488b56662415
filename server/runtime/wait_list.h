#pragma once
// The parking place of the runtime's synchronisation primitives (channels, semaphore, task
// handles): coroutines that cannot go on wait here until the primitive's state changes.
//
// A primitive derives from WaitList and guards its own state with `mutex`, so checking the
// state and parking happen under one lock and no wake-up is lost. A parked wait can be
// cancelled (first_of, with_timeout, task abort); it then ends with operation_aborted and is
// not woken. Waits are resumed through their own executor, never inline.
//
// Primitives are meant to be awaited from tasks, which run on strands: Asio's cancellation
// slots are not thread-safe, and the strand keeps a wait and its cancellation in order.

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "server/runtime/asio.h"

namespace zorvi::server::detail {

class WaitList : public std::enable_shared_from_this<WaitList> {
  struct Node {
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    Executor executor;  // where the wait resumes
    std::uint64_t tag;
  };
  using NodePtr = std::shared_ptr<Node>;

 public:
  static constexpr std::size_t kQueues = 2;

  // Waits taken out of the queues, resumed with success when this goes out of scope.
  // Declare it before the lock guard, so that it resumes them after the lock is released.
  class Woken {
   public:
    Woken() = default;
    Woken(const Woken&) = delete;
    Woken& operator=(const Woken&) = delete;
    ~Woken() {
      for (auto& node : nodes_) resume(std::move(node), {});
    }

   private:
    friend class WaitList;
    std::vector<NodePtr> nodes_;
  };

  // Guards the primitive's state together with the queues.
  std::mutex mutex;

  virtual ~WaitList() = default;

  // Parks the awaiting coroutine in `queue` unless `ready()`, called under `mutex`, returns
  // true. `tag` is for the primitive (a semaphore keeps the permits wanted there). Completes
  // with operation_aborted when cancelled while parked.
  template <class Ready, class Token>
  auto async_wait(std::size_t queue, std::uint64_t tag, Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), queue, tag, ready = std::move(ready)](auto handler) mutable {
          self->park(std::move(handler), queue, tag, ready);
        },
        token);
  }

  // Under `mutex`:
  bool empty(std::size_t queue) const { return queues_[queue].empty(); }
  std::uint64_t front_tag(std::size_t queue) const { return queues_[queue].front()->tag; }
  void take_front(std::size_t queue, Woken& woken) {
    woken.nodes_.push_back(std::move(queues_[queue].front()));
    queues_[queue].pop_front();
  }
  void take_all(std::size_t queue, Woken& woken) {
    for (auto& node : queues_[queue]) woken.nodes_.push_back(std::move(node));
    queues_[queue].clear();
  }

 protected:
  // Under `mutex`, after a parked wait was cancelled out of `queue`: lets a primitive hand what
  // that wait would have had to the next one.
  virtual void after_cancel(std::size_t queue, Woken& woken) {}

 private:
  static void resume(NodePtr node, boost::system::error_code ec) {
    Executor ex = node->executor;
    asio::post(ex, [node = std::move(node), ec]() mutable { std::move(node->handler)(ec); });
  }

  template <class Handler, class Ready>
  void park(Handler handler, std::size_t queue, std::uint64_t tag, Ready& ready) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Not a work-tracking executor: the runtime keeps itself running, and a tracked executor
    // held by a wait that outlives its runtime would count against a later one.
    Executor ex = asio::get_associated_executor(handler);
    auto node = std::make_shared<Node>(Node{std::move(handler), std::move(ex), tag});
    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      resume(std::move(node), {});
      return;
    }
    queues_[queue].push_back(node);
    if (slot.is_connected()) {
      slot.assign([weak_self = weak_from_this(), weak_node = std::weak_ptr<Node>(node),
                   queue](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto self = weak_self.lock();
        auto node = weak_node.lock();
        if (!self || !node) return;
        self->cancel(queue, node);
      });
    }
  }

  void cancel(std::size_t queue, const NodePtr& node) {
    Woken woken;
    std::unique_lock lock(mutex);
    auto& q = queues_[queue];
    auto it = std::find(q.begin(), q.end(), node);
    if (it == q.end()) return;  // already woken
    q.erase(it);
    after_cancel(queue, woken);
    lock.unlock();
    resume(node, asio::error::operation_aborted);
  }

  std::array<std::list<NodePtr>, kQueues> queues_;
};

}  // namespace zorvi::server::detail
