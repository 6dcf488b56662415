// What a posted file's slot sends back until its end marker: the messages a reply keeps.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "server/protocol/asr_messages.h"
#include "server/runtime/asio.h"
#include "server/runtime/channel.h"

namespace zorvi::server::asr {

struct PostedMessages {
  std::vector<OutMsg> messages;  // "Word", "EndWord" and "Error", in order
  bool marker = false;           // false: the channel closed before the marker came
};

// Receives until a "Marker" or the channel's end; "Step" and "Ready" are dropped. Throws
// Error(`timeout_message`) once `limit` has passed.
asio::awaitable<PostedMessages> collect_until_marker(Receiver<OutMsg>& out_rx,
                                                     std::chrono::steady_clock::duration limit,
                                                     std::string timeout_message);

}  // namespace zorvi::server::asr
