// The WebSocket route of an `asr` module and the life of one connection: the key check, then a
// receive task that steps the connection's own model state and a send task that writes the
// results, capped by a 360-second session timer after which the log pair is written.
#pragma once

#include <chrono>
#include <memory>

#include "server/config/config.h"
#include "server/http/message.h"
#include "server/http/websocket.h"
#include "server/protocol/asr_messages.h"
#include "server/protocol/queries.h"
#include "server/runtime/asio.h"
#include "server/runtime/channel.h"

namespace zorvi::server::asr {

class AsrModule;
class AsrStream;

inline constexpr std::chrono::seconds kSessionTimeout{360};

// GET on the module's `path`: 400 for a malformed query, 401 with an empty body for a missing or
// refused key, else the upgrade to handle_socket.
Handler asr_streaming_handler(std::shared_ptr<const AsrModule> module,
                              std::shared_ptr<const Config> config);

// Runs one connection until its first task ends or the session timer fires, then writes the log
// pair. Tasks still running go on serving the client until they end by themselves.
asio::awaitable<void> handle_socket(std::shared_ptr<WebSocketSession> socket,
                                    std::shared_ptr<const AsrModule> module,
                                    AsrStreamingQuery query);

// Reads the client's messages until it closes; every Binary one goes through `stream` and the
// resulting messages onto `out_tx`. A read error, an undecodable message, a model failure or a
// closed `out_tx` ("channel closed") ends it with an error.
asio::awaitable<void> recv_loop(std::shared_ptr<WebSocketSession> socket,
                                std::shared_ptr<AsrStream> stream, UnboundedSender<OutMsg> out_tx,
                                std::shared_ptr<const AsrModule> module);

}  // namespace zorvi::server::asr
