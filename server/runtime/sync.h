#pragma once
// An asynchronous semaphore and mutex: waiting for them suspends the coroutine, not the
// thread. Waiters are served first come, first served.
//
//   AsyncSemaphore synthesis(1);                 // one synthesis at a time
//   auto permit = co_await synthesis.acquire();  // given back when `permit` goes
//
//   AsyncMutex<OggOpusEncoder> encoder(...);
//   auto guard = co_await encoder.lock();
//   guard->encode(pcm);

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "server/runtime/asio.h"
#include "server/runtime/wait_list.h"

namespace zorvi::server {

namespace detail {
struct SemaphoreCore : WaitList {
  explicit SemaphoreCore(std::size_t permits) : permits(permits) {}

  // Under the lock: hands free permits to the waiters at the front.
  void grant(Woken& woken) {
    while (!empty(0) && permits >= front_tag(0)) {
      permits -= front_tag(0);
      take_front(0, woken);
    }
  }
  void release(std::size_t n) {
    Woken woken;
    std::lock_guard lock(mutex);
    permits += n;
    grant(woken);
  }
  // A cancelled waiter at the front may have been holding back smaller requests behind it.
  void after_cancel(std::size_t, Woken& woken) override { grant(woken); }

  std::size_t permits;
};
}  // namespace detail

// Permits taken from an AsyncSemaphore, given back when this goes.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core, std::size_t n)
      : core_(std::move(core)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : core_(std::move(other.core_)), n_(std::exchange(other.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      n_ = std::exchange(other.n_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  void release() {
    if (core_ && n_ > 0) core_->release(n_);
    core_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t n_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits)
      : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

  // Waits, without a time limit, until `n` permits are free and no earlier waiter is queued.
  // A cancelled wait takes nothing.
  asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1) {
    auto core = core_;
    {
      std::lock_guard lock(core->mutex);
      if (core->empty(0) && core->permits >= n) {
        core->permits -= n;
        co_return SemaphorePermit(core, n);
      }
    }
    // Woken only by grant(), which has already counted the permits out for us.
    co_await core->async_wait(
        0, n,
        [&] {
          if (core->empty(0) && core->permits >= n) {
            core->permits -= n;
            return true;
          }
          return false;
        },
        asio::use_awaitable);
    co_return SemaphorePermit(core, n);
  }

  // Takes `n` permits only if that is possible at once.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) {
    std::lock_guard lock(core_->mutex);
    if (!core_->empty(0) || core_->permits < n) return std::nullopt;
    core_->permits -= n;
    return SemaphorePermit(core_, n);
  }

  std::size_t available_permits() const {
    std::lock_guard lock(core_->mutex);
    return core_->permits;
  }

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// A value reachable by one coroutine at a time.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(T* value, SemaphorePermit permit) : value_(value), permit_(std::move(permit)) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    T* value_;
    SemaphorePermit permit_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Guard> lock() { co_return Guard(&value_, co_await gate_.acquire()); }

  std::optional<Guard> try_lock() {
    auto permit = gate_.try_acquire();
    if (!permit) return std::nullopt;
    return Guard(&value_, std::move(*permit));
  }

 private:
  AsyncSemaphore gate_{1};
  T value_;
};

}  // namespace zorvi::server
