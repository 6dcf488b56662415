// The two loops between a conversation and its client, each driving its own side of the
// socket: the receive loop passes the payload of every Audio frame on to the model loop, the
// send loop writes the Handshake and Ogg/Opus header frames, then one frame per output item.
#pragma once

#include <cstddef>
#include <memory>

#include "server/http/websocket.h"
#include "server/lm/audio_queue.h"
#include "server/lm/records.h"
#include "server/runtime/asio.h"
#include "server/runtime/channel.h"

namespace zorvi::server::lm {

// A larger client message is a read error (the session sets it on the socket).
inline constexpr std::size_t kMaxClientMessageBytes = 1024 * 1024;

// Ends with success when the client's message stream ends. Non-binary and empty messages are
// ignored; kinds other than Audio get WARN "unexpected msg type {name}". Throws on a read
// error (a message over the size limit among them), a first byte of 10 or more ("unexpected
// msg type {byte}"), and once the model loop has gone.
asio::awaitable<void> ws_recv_loop(std::shared_ptr<WebSocketSession> socket,
                                   AudioQueueSender audio);

// Ends with success when the output channel closes, and also when the Handshake frame cannot
// be sent (ERROR "error sending header {}"). Every other failed send or encoding throws. Never
// sends a close message.
asio::awaitable<void> ws_send_loop(std::shared_ptr<WebSocketSession> socket,
                                   Receiver<LmOutput> output);

}  // namespace zorvi::server::lm
