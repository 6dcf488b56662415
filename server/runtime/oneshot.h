#pragma once
// A channel for exactly one value, e.g. a reply from a model loop to the handler waiting for it.
//
//   auto [tx, rx] = oneshot<Embedding>();
//   tx.send(value);                  // any thread; false when the receiver is gone
//   Embedding e = co_await rx.recv(); // throws ChannelClosed if the sender went without sending

#include <memory>
#include <optional>
#include <utility>

#include "server/runtime/asio.h"
#include "server/runtime/channel_error.h"
#include "server/runtime/wait_list.h"

namespace zorvi::server {

namespace detail {
template <class T>
struct OneshotCore : WaitList {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands over the value; false (and the value is dropped) when the receiver is gone.
  // The sender is used up either way.
  bool send(T value) {
    auto core = std::move(core_);
    if (!core) return false;
    detail::WaitList::Woken woken;
    std::lock_guard lock(core->mutex);
    core->sender_alive = false;
    core->take_all(0, woken);
    if (!core->receiver_alive) return false;
    core->value.emplace(std::move(value));
    return true;
  }

 private:
  void release() {
    if (!core_) return;
    detail::WaitList::Woken woken;
    std::lock_guard lock(core_->mutex);
    core_->sender_alive = false;
    core_->take_all(0, woken);
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Waits for the value; throws ChannelClosed("channel closed") when the sender is dropped
  // without sending. Await it once.
  asio::awaitable<T> recv() {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (core->value) {
          T value = std::move(*core->value);
          core->value.reset();
          co_return value;
        }
        if (!core->sender_alive) throw ChannelClosed();
      }
      co_await core->async_wait(
          0, 0, [&] { return core->value.has_value() || !core->sender_alive; },
          asio::use_awaitable);
    }
  }

 private:
  void release() {
    if (!core_) return;
    std::optional<T> discarded;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    discarded.swap(core_->value);
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace zorvi::server
