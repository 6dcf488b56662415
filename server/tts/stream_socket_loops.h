// The two socket sides of a text-to-speech stream: the receive loop turns the client's messages
// into words for the model loop; the send loop writes the model loop's chunks and closes the
// connection when the model loop is done.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/http/websocket.h"
#include "server/runtime/asio.h"
#include "server/runtime/channel.h"
#include "server/tts/stream_timings.h"
#include "server/tts/stream_words.h"

namespace zorvi::server {

// Close status of a stream whose model loop failed, and its reason (no details: they may hold
// server paths, and they are in the server's log).
inline constexpr std::uint16_t kCloseInternalError = 1011;
inline constexpr const char* kSynthesisFailedReason = "synthesis failed";

// How the model loop ended, set before its output channel closes so the send loop can tell.
class TtsModelOutcome {
 public:
  void set_failed() {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  mutable std::mutex mutex_;
  bool failed_ = false;
};

// Reads until the client closes (success, INFO "recv loop exited - connection closed"); text
// messages and the Binary [0] go through `words`. A read error or a closed word channel ends it
// with that error.
asio::awaitable<void> tts_recv_loop(std::shared_ptr<WebSocketSession> socket, TtsStreamWords words);

// Writes every chunk as one Binary message and an empty Ping after `ping_after` without one.
// Once the channel is closed it sends the close (1011 when the model loop failed, else a
// normal close) and waits `close_wait` for the client's answer, then drops the connection.
// A write error ends it with that error.
asio::awaitable<void> tts_send_loop(std::shared_ptr<WebSocketSession> socket,
                                    Receiver<std::vector<std::uint8_t>> output,
                                    std::shared_ptr<const TtsModelOutcome> outcome,
                                    TtsStreamTimings timings);

}  // namespace zorvi::server
