// One conversation: the receive, model and send loops of a connection, capped at 360 seconds.
// The session reports the first of the four to end, writes the log pair from the records
// queued by then, and returns; loops still running end on their own through their channels
// and socket sides, and the connection closes once the receive and send loops have both ended.
#pragma once

#include <chrono>
#include <memory>

#include "server/http/websocket.h"
#include "server/runtime/asio.h"
#include "server/runtime/channel.h"

namespace zorvi::server::lm {

class LmModule;
class LmStream;
struct QueuedAudio;

inline constexpr std::chrono::seconds kSessionTimeout{360};

// Throws the error that ends the session: a failing condition or decoder (before the model
// and send loops start: the client gets no frame and no pair is written) or a failing log
// write. A loop's own failure is only reported.
asio::awaitable<void> handle_socket(std::shared_ptr<WebSocketSession> socket,
                                    std::shared_ptr<const LmModule> module);

// Logs INFO "starting pcm recv loop", then hands each payload to `stream` until the audio
// channel closes (success) or the stream throws.
asio::awaitable<void> pcm_recv_loop(Receiver<QueuedAudio> audio, std::unique_ptr<LmStream> stream);

}  // namespace zorvi::server::lm
