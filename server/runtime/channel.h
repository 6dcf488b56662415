#pragma once
// Asynchronous multi-producer, single-consumer channels.
//
//   auto [tx, rx] = unbounded_channel<Bytes>();   // send never waits
//   auto [tx, rx] = bounded_channel<Pcm>(16);     // co_await tx.send(x) waits while full
//   while (auto item = co_await rx.recv()) { ... } // nullopt once every sender is gone
//
// Senders are copied to get more producers; the channel closes when the last one is dropped,
// and the receiver still gets every item queued before that. When the receiver is dropped,
// sends fail with ChannelClosed("channel closed") and queued items are discarded.
// Sending from a blocking thread is fine for the unbounded channel (and try_send on the
// bounded one); so is try_recv.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "server/runtime/asio.h"
#include "server/runtime/channel_error.h"
#include "server/runtime/wait_list.h"

namespace zorvi::server {

namespace detail {

template <class T>
struct ChannelCore : WaitList {
  static constexpr std::size_t kReceiverQueue = 0;
  static constexpr std::size_t kSenderQueue = 1;

  explicit ChannelCore(std::size_t capacity) : capacity(capacity) {}

  bool full() const { return capacity != 0 && items.size() >= capacity; }

  // Under the lock, after a change that may let waiters go on.
  void wake_receiver(Woken& woken) { take_all(kReceiverQueue, woken); }
  void wake_senders(Woken& woken) { take_all(kSenderQueue, woken); }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    Woken woken;
    std::lock_guard lock(mutex);
    if (--senders == 0) wake_receiver(woken);
  }
  void drop_receiver() {
    std::deque<T> discarded;  // destroyed after the lock is released
    Woken woken;
    std::lock_guard lock(mutex);
    receiver_alive = false;
    discarded.swap(items);
    wake_senders(woken);
  }

  // Under the lock; false when the receiver is gone.
  bool push(T&& value, Woken& woken) {
    if (!receiver_alive) return false;
    items.push_back(std::move(value));
    wake_receiver(woken);
    return true;
  }

  std::size_t capacity;  // 0: unbounded
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

// The sending end shared by both channel kinds: copying adds a producer.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~SenderBase() {
    if (core_) core_->drop_sender();
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<ChannelCore<T>> core_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (core_) core_->drop_receiver();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  // The next item, waiting for one; nullopt once the channel is closed and drained.
  // Cancelling the wait loses no item.
  asio::awaitable<std::optional<T>> recv() {
    auto core = core_;
    for (;;) {
      {
        detail::WaitList::Woken woken;
        std::lock_guard lock(core->mutex);
        if (!core->items.empty()) {
          std::optional<T> item(std::move(core->items.front()));
          core->items.pop_front();
          core->wake_senders(woken);
          co_return item;
        }
        if (core->senders == 0) co_return std::nullopt;
      }
      co_await core->async_wait(
          detail::ChannelCore<T>::kReceiverQueue, 0,
          [&] { return !core->items.empty() || core->senders == 0; }, asio::use_awaitable);
    }
  }

  TryRecv<T> try_recv() {
    detail::WaitList::Woken woken;
    std::lock_guard lock(core_->mutex);
    if (!core_->items.empty()) {
      T item = std::move(core_->items.front());
      core_->items.pop_front();
      core_->wake_senders(woken);
      return TryRecv<T>::item(std::move(item));
    }
    return core_->senders == 0 ? TryRecv<T>::disconnected() : TryRecv<T>::empty();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::SenderBase<T>(std::move(core)) {}

  // Queues `value` at once; throws ChannelClosed when the receiver is gone.
  void send(T value) {
    detail::WaitList::Woken woken;
    std::lock_guard lock(this->core_->mutex);
    if (!this->core_->push(std::move(value), woken)) throw ChannelClosed();
  }
};

enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::SenderBase<T>(std::move(core)) {}

  // Queues `value`, waiting while the channel is full; throws ChannelClosed when the receiver
  // is gone. A send cancelled while it waits drops its value.
  asio::awaitable<void> send(T value) {
    auto core = this->core_;
    for (;;) {
      {
        detail::WaitList::Woken woken;
        std::lock_guard lock(core->mutex);
        if (!core->receiver_alive) throw ChannelClosed();
        if (!core->full()) {
          core->push(std::move(value), woken);
          co_return;
        }
      }
      co_await core->async_wait(
          detail::ChannelCore<T>::kSenderQueue, 0,
          [&] { return !core->receiver_alive || !core->full(); }, asio::use_awaitable);
    }
  }

  // Queues `value` only if there is room now. On Full or Closed, `value` is left unmoved.
  TrySend try_send(T& value) {
    detail::WaitList::Woken woken;
    std::lock_guard lock(this->core_->mutex);
    if (!this->core_->receiver_alive) return TrySend::Closed;
    if (this->core_->full()) return TrySend::Full;
    this->core_->push(std::move(value), woken);
    return TrySend::Sent;
  }
  TrySend try_send(T&& value) { return try_send(value); }
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(0);
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

// `capacity` items may wait in the channel (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace zorvi::server
