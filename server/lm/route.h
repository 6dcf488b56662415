// The conversation route: a WebSocket GET on the module's `path`. It logs the request, checks
// the API key (header, else the query's `auth_id`) and hands the upgraded connection to a
// conversation session.
#pragma once

#include <memory>

#include "server/config/config.h"
#include "server/http/router.h"

namespace zorvi::server::lm {

class LmModule;

// 401 with an empty body for a missing or refused key; a query that does not decode only
// means there is no `auth_id`. A session's error is logged as ERROR "lm".
Handler lm_streaming_handler(std::shared_ptr<const LmModule> module,
                             std::shared_ptr<const Config> config);

}  // namespace zorvi::server::lm
