// The routes of a Python speech-to-text module: a WebSocket session that holds one slot while
// its two loops run, and a POST of a whole audio file answered with the JSON array of its words.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/config/config.h"
#include "server/http/router.h"

namespace zorvi::server::py_asr {

class PyBatchedAsrModule;

// How much of a posted body its log line shows.
inline constexpr std::size_t kLoggedBodyBytes = 256;

// The first kLoggedBodyBytes of `body` as a byte-string literal (b"..." with \\, \", \0, \t,
// \n, \r and \xNN escapes), followed by "…" when the body is longer.
std::string body_log_text(std::string_view body);

Handler py_asr_streaming_handler(std::shared_ptr<const PyBatchedAsrModule> module,
                                 std::shared_ptr<const Config> config);
Handler py_asr_streaming_post_handler(std::shared_ptr<const PyBatchedAsrModule> module,
                                      std::shared_ptr<const Config> config);

}  // namespace zorvi::server::py_asr
