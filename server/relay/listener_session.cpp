/*
 * Serves one listener by running two loops side by side, one forwarding the room's frames and one
 * discarding client input, until either ends. recv_socket finds the room, subscribes and sends the
 * opening messages before it starts them.
 */
#include "server/relay/listener_session.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/error.h"
#include "server/logging/log.h"
#include "server/protocol/kind_frames.h"
#include "server/relay/yeno_module.h"
#include "server/runtime/select.h"

namespace zorvi::server::relay {

namespace {

constexpr const char* kTarget = "zorvi_server::yeno";
constexpr auto kClosedRetry = std::chrono::milliseconds(50);

// Reads and discards whatever the client sends, whatever its size, until the stream ends or
// breaks.
asio::awaitable<void> drain_client(std::shared_ptr<WebSocketSession> socket) {
  try {
    while (co_await socket->skip_message()) {
    }
  } catch (const Error&) {
    // A broken stream ends the listener like a closed one.
  }
}

}  // namespace

asio::awaitable<void> forward_room(std::shared_ptr<WebSocketSession> socket,
                                   BroadcastReceiver<Frame> subscription) {
  for (;;) {
    BroadcastRecv<Frame> next = co_await subscription.recv();
    if (next.is_lagged()) continue;
    if (next.is_closed()) {
      // Without the pause a closed channel would make this loop spin.
      co_await sleep_for(kClosedRetry);
      continue;
    }
    // This shared pointer keeps the bytes alive while the send is suspended.
    const Frame frame = std::move(next.value());
    try {
      co_await socket->send_binary(*frame);
    } catch (const Error& e) {
      ZLOG_ERROR(kTarget, "exiting recv loop, error in send: " + e.message());
      co_return;
    }
  }
}

asio::awaitable<void> recv_socket(std::shared_ptr<const YenoModule> module,
                                  std::shared_ptr<WebSocketSession> socket,
                                  std::optional<std::string> room_name) {
  // The default applies only when no name was given; an unknown name is not replaced by it.
  if (!room_name) room_name = module->default_room();
  if (!room_name) throw Error("no room_id provided");
  std::shared_ptr<Room> room = module->room(*room_name);
  if (!room) throw Error("unknown room");
  // Subscribing before the first send lets frames broadcast during the opening messages wait in
  // the channel instead of being missed.
  BroadcastReceiver<Frame> subscription = room->receiver.resubscribe();

  try {
    co_await socket->send_binary(handshake_frame());
    co_await socket->send_binary(*room->header);
  } catch (const Error& e) {
    ZLOG_ERROR(kTarget, "error sending header " + e.message());
    co_return;
  }

  // The argument order sets the index: 0 is the send loop, 1 the client leaving, as the log line
  // below expects.
  const FirstDone done =
      co_await first_of(forward_room(socket, std::move(subscription)), drain_client(socket));
  // Passes on errors that the loops do not catch themselves.
  if (done.error) std::rethrow_exception(done.error);
  ZLOG_INFO(kTarget, done.index == 0 ? "recv_socket: send loop exited"
                                     : "recv_socket: receiver disconnected");
}

}  // namespace zorvi::server::relay
