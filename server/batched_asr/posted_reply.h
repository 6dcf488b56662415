// The reply to a posted file: its words as a JSON array once the transcription ends, or nothing
// when the client leaves first.
#pragma once

#include <string>
#include <vector>

#include "server/http/client_presence.h"
#include "server/http/message.h"
#include "server/protocol/asr_messages.h"
#include "server/runtime/asio.h"

namespace zorvi::server::batched_asr {

// Runs `transcription` while the client is there: 200 with its messages as JSON, the error
// reply when it fails, 503 (unread) when the client leaves first. Leaving drops the
// transcription, and with it the slot's channel ends, so the model loop empties the slot as
// for a WebSocket that disconnects; INFO "client gone, transcription dropped" on `log_target`.
asio::awaitable<HttpResponse> posted_transcription_reply(
    const ClientPresence& client, asio::awaitable<std::vector<asr::OutMsg>> transcription,
    std::string log_target);

}  // namespace zorvi::server::batched_asr
