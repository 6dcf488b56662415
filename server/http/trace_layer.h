// The HTTP trace layer of the fixed routes and static files: DEBUG events when a request
// starts and finishes, ERROR when it ends in a server error. Request targets are logged with
// any `auth_id` value masked.
#pragma once

#include "server/http/message.h"

namespace zorvi::server {

Handler trace_layer(Handler inner);

}  // namespace zorvi::server
