#include "server/session/close_then_drop.h"

#include <exception>
#include <utility>

#include "server/logging/log.h"
#include "server/runtime/select.h"
#include "server/runtime/task.h"

namespace zorvi::server {

asio::awaitable<void> drop_connection(std::shared_ptr<WebSocketSession> socket, const char* target,
                                      const char* message) {
  ZLOG_INFO(target, message);
  co_await socket->drop();
}

asio::awaitable<void> drop_after_output(std::shared_ptr<WebSocketSession> socket,
                                        std::chrono::steady_clock::duration linger) {
  co_await socket->end_sending();
  co_await sleep_for(linger);
  co_await socket->drop();
}

asio::awaitable<bool> close_then_drop(std::shared_ptr<WebSocketSession> socket,
                                      asio::awaitable<void> closing,
                                      std::chrono::steady_clock::duration close_wait,
                                      const char* target, const char* message) {
  // The close runs as a task of its own: a close that the wait cancels would leave the
  // connection half closed. The drop comes after the wait, never raced against the close: a
  // socket call cancelled just as it completes is not safe to cancel.
  const auto executor = co_await asio::this_coro::executor;
  auto close_task = spawn(executor, std::move(closing));
  auto waiting = first_of(close_task.join(), sleep_for(close_wait));
  const FirstDone done = co_await std::move(waiting);
  if (done.index == 1) {
    co_await drop_connection(std::move(socket), target, message);
    co_return false;
  }
  if (done.error) std::rethrow_exception(done.error);
  co_return true;
}

}  // namespace zorvi::server
