// The life of one text-to-speech stream: it holds the module's synthesis permit from before its
// set-up until its log pair is written, and runs three loops: the receive loop (client words to
// the word channel), the model loop on a blocking thread (words to audio chunks) and the send
// loop (chunks to the client).
//
// Nothing can keep the permit for ever: when the session cap passes, a text the client has not
// ended is ended for it (the model loop then finishes its budget; a stream still producing is
// not cut); the close waits a bounded time for the client's answer; a broken connection is
// dropped. The session waits for its loops without blocking a runtime thread.
#pragma once

#include <memory>

#include "server/http/websocket.h"
#include "server/protocol/queries.h"
#include "server/runtime/asio.h"

namespace zorvi::server {

class TtsModule;

// Returns once the receive and the model loop have ended and the log is written; the send loop
// may still be finishing its close. A set-up failure (condition, voice, device) is thrown, and
// the connection is then dropped without a close.
asio::awaitable<void> handle_tts_socket(std::shared_ptr<WebSocketSession> socket,
                                        std::shared_ptr<const TtsModule> module,
                                        TtsStreamingQuery query);

}  // namespace zorvi::server
