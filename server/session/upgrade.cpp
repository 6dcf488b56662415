/*
 * Wraps a session coroutine in an upgrade response so that its failures end in the log. The
 * response holds a callable that, given the upgraded socket, starts a coroutine which awaits the
 * session and catches whatever it throws.
 */
#include "server/session/upgrade.h"

#include <utility>

#include "base/error.h"
#include "server/logging/log.h"

namespace zorvi::server {
namespace {

asio::awaitable<void> run_logging_errors(const char* target, const char* message,
                                         SessionRoutine session,
                                         std::shared_ptr<WebSocketSession> socket) {
  try {
    co_await session(std::move(socket));
  } catch (...) {
    ZLOG_ERROR(target, message, {{"err", log::display(current_error_full())}});
  }
}

}  // namespace

HttpResponse upgrade_with_error_log(const char* target, const char* message,
                                    SessionRoutine session) {
  // Only the pointers are captured, so both strings must outlive the response and its sessions, as
  // string literals do.
  return HttpResponse::upgrade(
      [target, message, session = std::move(session)](std::shared_ptr<WebSocketSession> socket) {
        return run_logging_errors(target, message, session, std::move(socket));
      });
}

}  // namespace zorvi::server
