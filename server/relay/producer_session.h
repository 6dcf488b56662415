// A room's producer: its Codes frames are decoded with a codec copy of its own, and the audio
// is encoded and broadcast by the room in units of 1920 samples; its Text frames are passed on
// unchanged. Nothing is ever written to the producer.
#pragma once

#include <memory>
#include <string>

#include "server/http/websocket.h"
#include "server/runtime/asio.h"

namespace zorvi::server::relay {

class YenoModule;

// Runs until the producer's stream ends (success). "unknown room", "already a producer", a read
// error and a codec or encoder failure are thrown; the room is free again however it ends.
asio::awaitable<void> send_socket(std::shared_ptr<const YenoModule> module,
                                  std::shared_ptr<WebSocketSession> socket, std::string room_name);

}  // namespace zorvi::server::relay
