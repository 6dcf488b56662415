// The send loop of both speech-to-text WebSocket routes: every message of the connection's
// outgoing channel as one Binary frame, and an empty Ping whenever 10 seconds pass without one.
#pragma once

#include <chrono>
#include <memory>

#include "server/http/websocket.h"
#include "server/protocol/asr_messages.h"
#include "server/runtime/asio.h"
#include "server/runtime/channel.h"

namespace zorvi::server::asr {

inline constexpr std::chrono::seconds kKeepAlivePing{10};

struct SendLoopOptions {
  // INFO "send loop exited" on this target when the channel closes; nothing when empty.
  const char* exit_log_target = nullptr;
  std::chrono::steady_clock::duration ping_after = kKeepAlivePing;
};

// Ends normally once the channel is closed and drained; an encoding or write error is thrown.
// Never sends a Close frame.
asio::awaitable<void> send_loop(std::shared_ptr<WebSocketSession> socket, Receiver<OutMsg> out_rx,
                                SendLoopOptions options = {});

}  // namespace zorvi::server::asr
