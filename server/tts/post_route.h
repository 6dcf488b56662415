// The POST route of a `tts` module: a JSON text in, a WAV file (or the WAV with word times as
// JSON) out.
#pragma once

#include <memory>

#include "server/config/config.h"
#include "server/http/message.h"

namespace zorvi::server {

class TtsModule;

// Refusals of the body (415, 413, 400, 422) come first, then the key of the "varnok-api-key"
// header (401, empty body), then a `max_seq_len` above the module's cap (400); only then is the
// synthesis lock awaited. A failed synthesis is a 500 with its message.
Handler tts_post_handler(std::shared_ptr<const TtsModule> module,
                         std::shared_ptr<const Config> config);

}  // namespace zorvi::server
