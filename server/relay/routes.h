// The two WebSocket routes of a relay module: the producer's on `send_path`, the listeners' on
// `recv_path`. Neither checks that the room exists; the sessions do, after the upgrade.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/config/config.h"
#include "server/http/message.h"

namespace zorvi::server::relay {

class YenoModule;

// The "room_id" header when present (readable, else no room), otherwise the query's.
std::optional<std::string> requested_room(const Headers& headers,
                                          const std::optional<std::string>& query_room);

// A malformed query is refused with 400 before anything is logged; then INFO "handling
// yeno-streaming send query", 401 with an empty body for a missing or refused key, 500 "no
// room_id" without a room; otherwise the producer session. Its error is logged ERROR "yeno".
Handler yeno_streaming_send(std::shared_ptr<const YenoModule> module,
                            std::shared_ptr<const Config> config);

// The same for listeners ("handling yeno-streaming query"), with the key checked only when the
// module says so, and no room handed on as none.
Handler yeno_streaming(std::shared_ptr<const YenoModule> module,
                       std::shared_ptr<const Config> config);

}  // namespace zorvi::server::relay
