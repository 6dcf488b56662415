#pragma once
// A broadcast channel: every receiver gets every value sent after it subscribed. The channel
// keeps the last `capacity` values; a receiver that falls further behind is told how many it
// missed and goes on from the oldest value still kept.
//
//   auto [tx, rx] = broadcast<Frame>(10);
//   auto listener = tx.subscribe();         // or rx.resubscribe(), without the sender
//   tx.send(frame);                          // never waits
//   auto got = co_await listener.recv();     // item, lagged (skipped n), or closed
//
// Values are copied to each receiver: send shared handles for large payloads.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "server/runtime/asio.h"
#include "server/runtime/wait_list.h"

namespace zorvi::server {

template <class T>
class BroadcastRecv {
 public:
  enum class Status { Item, Lagged, Closed };

  static BroadcastRecv item(T value) { return BroadcastRecv(Status::Item, std::move(value), 0); }
  static BroadcastRecv lagged(std::uint64_t skipped) {
    return BroadcastRecv(Status::Lagged, std::nullopt, skipped);
  }
  static BroadcastRecv closed() { return BroadcastRecv(Status::Closed, std::nullopt, 0); }

  Status status() const { return status_; }
  bool has_value() const { return status_ == Status::Item; }
  bool is_lagged() const { return status_ == Status::Lagged; }
  bool is_closed() const { return status_ == Status::Closed; }
  T& value() { return *value_; }
  // How many values this receiver missed (when lagged).
  std::uint64_t skipped() const { return skipped_; }

 private:
  BroadcastRecv(Status status, std::optional<T> value, std::uint64_t skipped)
      : status_(status), value_(std::move(value)), skipped_(skipped) {}
  Status status_;
  std::optional<T> value_;
  std::uint64_t skipped_;
};

namespace detail {
template <class T>
struct BroadcastCore : WaitList {
  explicit BroadcastCore(std::size_t capacity) : capacity(capacity) {}
  std::size_t capacity;
  std::deque<T> kept;           // the last `capacity` values
  std::uint64_t first_seq = 0;  // sequence number of kept.front()
  std::uint64_t next_seq = 0;   // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
      : core_(std::move(core)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // A new receiver of the values sent from now on, whatever this one has read.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return BroadcastReceiver(core_, core_->next_seq);
  }

  // The next value, waiting for one; lagged when values were overwritten before this receiver
  // read them; closed once every sender is gone and this receiver has read everything kept.
  asio::awaitable<BroadcastRecv<T>> recv() {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (auto got = take_locked()) co_return std::move(*got);
      }
      co_await core->async_wait(
          0, 0, [&] { return next_ < core->next_seq || core->senders == 0; }, asio::use_awaitable);
    }
  }

 private:
  std::optional<BroadcastRecv<T>> take_locked() {
    auto& core = *core_;
    if (next_ < core.first_seq) {
      std::uint64_t skipped = core.first_seq - next_;
      next_ = core.first_seq;
      return BroadcastRecv<T>::lagged(skipped);
    }
    if (next_ < core.next_seq) {
      T value = core.kept[static_cast<std::size_t>(next_ - core.first_seq)];
      ++next_;
      return BroadcastRecv<T>::item(std::move(value));
    }
    if (core.senders == 0) return BroadcastRecv<T>::closed();
    return std::nullopt;
  }

  void release() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    --core_->receivers;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)) {}
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    detail::WaitList::Woken woken;
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0) core_->take_all(0, woken);
  }

  // Sends to every current receiver; returns how many there are. With none, the value is
  // dropped and 0 returned.
  std::size_t send(T value) {
    std::optional<T> evicted;  // destroyed after the lock is released
    detail::WaitList::Woken woken;
    std::lock_guard lock(core_->mutex);
    auto& core = *core_;
    if (core.receivers == 0) return 0;
    core.kept.push_back(std::move(value));
    ++core.next_seq;
    if (core.kept.size() > core.capacity) {
      evicted.emplace(std::move(core.kept.front()));
      core.kept.pop_front();
      ++core.first_seq;
    }
    core.take_all(0, woken);
    return core.receivers;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return BroadcastReceiver<T>(core_, core_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// A channel keeping `capacity` values (at least one), with its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity == 0 ? 1 : capacity);
  core->receivers = 1;
  return {BroadcastSender<T>(core), BroadcastReceiver<T>(core, 0)};
}

}  // namespace zorvi::server
