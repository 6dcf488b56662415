/*
 * Drains one connection's output channel into a list under a single deadline for the whole
 * collection.
 */
#include "server/asr_common/posted_collect.h"

#include <variant>

#include "base/error.h"
#include "server/runtime/select.h"

namespace zorvi::server::asr {

asio::awaitable<PostedMessages> collect_until_marker(Receiver<OutMsg>& out_rx,
                                                     std::chrono::steady_clock::duration limit,
                                                     std::string timeout_message) {
  PostedMessages result;
  // Fixed once, so a steady trickle of messages cannot extend the wait; each receive gets the time
  // still left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) throw Error(timeout_message);
    auto next = co_await with_timeout(out_rx.recv(), left);
    // The outer optional is empty on a timeout, the inner one once the channel has closed; a close
    // returns what has come so far, with `marker` still false.
    if (!next) throw Error(timeout_message);
    if (!*next) co_return result;
    auto& message = **next;
    if (std::holds_alternative<out::Marker>(message)) {
      result.marker = true;
      co_return result;
    }
    if (std::holds_alternative<out::Step>(message) || std::holds_alternative<out::Ready>(message)) {
      continue;
    }
    result.messages.push_back(std::move(message));
  }
}

}  // namespace zorvi::server::asr
