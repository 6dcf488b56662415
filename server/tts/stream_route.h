// The WebSocket route of a `tts` module, GET on "{path}_streaming": words in, audio out, in the
// format the query names.
#pragma once

#include <memory>

#include "server/config/config.h"
#include "server/http/message.h"

namespace zorvi::server {

class TtsModule;

// A malformed query is refused with 400 and the reader's text, a missing or refused key with
// 401 and an empty body (the "varnok-api-key" header wins over `auth_id`), a `max_seq_len` above
// the module's cap with 400, all before the synthesis lock is awaited; otherwise the upgrade to
// the streaming session. A session that fails to set up logs ERROR "tts".
Handler tts_streaming_handler(std::shared_ptr<const TtsModule> module,
                              std::shared_ptr<const Config> config);

}  // namespace zorvi::server
