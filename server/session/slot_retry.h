#pragma once
// Taking a slot for a posted request: when every slot is held, the request waits for one to
// free, trying again at a fixed pace a bounded number of times, then gives up.
//
//   auto slot = co_await acquire_slot_with_retry(log_target, [&] { return module.acquire(); },
//                                                SlotRetry{});

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "base/error.h"
#include "server/logging/log.h"
#include "server/runtime/asio.h"
#include "server/runtime/select.h"

namespace zorvi::server {

struct SlotRetry {
  std::size_t retries = 1000;  // waits after the first attempt
  std::chrono::milliseconds pause{100};
};

// `try_acquire()` returns the slot, nothing when every slot is held, or throws. Its error is
// logged as ERROR "no free channels" {err} and passed on; with no slot after the last retry,
// ERROR "no free channels after {retries} tries" and Error("no free channels").
template <class TryAcquire>
auto acquire_slot_with_retry(std::string_view log_target, TryAcquire try_acquire, SlotRetry retry)
    -> asio::awaitable<typename decltype(try_acquire())::value_type> {
  for (std::size_t tries = 0;; ++tries) {
    std::optional<typename decltype(try_acquire())::value_type> slot;
    try {
      slot = try_acquire();
    } catch (...) {
      ZLOG_ERROR(log_target, "no free channels", {{"err", log::display(current_error_full())}});
      throw;
    }
    if (slot) co_return std::move(*slot);
    if (tries >= retry.retries) {
      ZLOG_ERROR(log_target, "no free channels after " + std::to_string(retry.retries) + " tries");
      throw Error("no free channels");
    }
    co_await sleep_for(retry.pause);
  }
}

}  // namespace zorvi::server
