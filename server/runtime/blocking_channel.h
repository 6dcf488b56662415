#pragma once
// A multi-producer channel whose receiver is a blocking thread: the way asynchronous loops
// hand work to a model loop.
//
//   auto [tx, rx] = blocking_channel<Word>();
//   tx.send(word);               // from any thread, never waits
//   Word w = rx.recv();          // on the blocking thread: waits for the next item
//   auto next = rx.try_recv();   // item, empty, or disconnected
//
// Senders are copied to get more producers. Once the last sender is gone and the queue is
// drained, recv throws ChannelClosed("receiving on a closed channel"); once the receiver is
// gone, send throws ChannelClosed("sending on a closed channel").

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "server/runtime/channel_error.h"

namespace zorvi::server {

namespace detail {
template <class T>
struct BlockingCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class BlockingSender {
 public:
  explicit BlockingSender(std::shared_ptr<detail::BlockingCore<T>> core) : core_(std::move(core)) {}
  BlockingSender(const BlockingSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  BlockingSender(BlockingSender&&) noexcept = default;
  BlockingSender& operator=(BlockingSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BlockingSender() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
  }

  void send(T value) {
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) throw ChannelClosed("sending on a closed channel");
      core_->items.push_back(std::move(value));
    }
    core_->ready.notify_one();
  }

  // Whether the receiver is gone.
  bool is_disconnected() const {
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::BlockingCore<T>> core_;
};

template <class T>
class BlockingReceiver {
 public:
  explicit BlockingReceiver(std::shared_ptr<detail::BlockingCore<T>> core)
      : core_(std::move(core)) {}
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~BlockingReceiver() { release(); }

  // Blocks until an item comes; throws ChannelClosed once every sender is gone and the queue
  // is empty.
  T recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) throw ChannelClosed("receiving on a closed channel");
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }

  TryRecv<T> try_recv() {
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

 private:
  TryRecv<T> take_locked() {
    if (!core_->items.empty()) {
      T item = std::move(core_->items.front());
      core_->items.pop_front();
      return TryRecv<T>::item(std::move(item));
    }
    return core_->senders == 0 ? TryRecv<T>::disconnected() : TryRecv<T>::empty();
  }

  void release() {
    if (!core_) return;
    std::deque<T> discarded;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    discarded.swap(core_->items);
  }

  std::shared_ptr<detail::BlockingCore<T>> core_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_channel() {
  auto core = std::make_shared<detail::BlockingCore<T>>();
  return {BlockingSender<T>(core), BlockingReceiver<T>(core)};
}

}  // namespace zorvi::server
