// A room's listener: the Handshake frame and the room's header, then every frame broadcast in
// the room from the moment it joined, passed on unchanged. What the client sends is read only
// to notice that it left.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/http/websocket.h"
#include "server/relay/room.h"
#include "server/runtime/asio.h"

namespace zorvi::server::relay {

class YenoModule;

// Runs until the client leaves or a send fails (success). Without a room name the module's
// `default_room` is followed; "no room_id provided" and "unknown room" are thrown.
asio::awaitable<void> recv_socket(std::shared_ptr<const YenoModule> module,
                                  std::shared_ptr<WebSocketSession> socket,
                                  std::optional<std::string> room_name);

// Sends every frame of `subscription` until a send fails. A listener that fell behind goes on
// from the oldest frame still kept; a closed channel is retried every 50 ms.
asio::awaitable<void> forward_room(std::shared_ptr<WebSocketSession> socket,
                                   BroadcastReceiver<Frame> subscription);

}  // namespace zorvi::server::relay
