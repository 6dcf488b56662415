// The voice-embedding route: POST a whole audio file, get back the "Voice" message of its
// first 10 seconds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/config/config.h"
#include "server/http/router.h"

namespace zorvi::server::py_post {

class PyPostModule;

// The file's first channel at 24 kHz, padded with zeros or cut to exactly 240000 samples.
// Runs on the blocking pool.
std::vector<float> decode_voice_sample(const std::string& body);

// Header key only; any failure after the key check answers 500 with an empty body, the cause
// logged as ERROR "py-post".
Handler py_post_handler(std::shared_ptr<const PyPostModule> module,
                        std::shared_ptr<const Config> config);

}  // namespace zorvi::server::py_post
