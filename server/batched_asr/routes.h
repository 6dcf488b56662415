// The routes of a batched speech-to-text module: a WebSocket session that holds one slot for
// its life, and a POST of a whole audio file answered with the JSON array of its messages.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/config/config.h"
#include "server/http/message.h"
#include "server/http/websocket.h"
#include "server/protocol/asr_messages.h"

namespace zorvi::server::batched_asr {

class BatchedAsrModule;

// A connection that sends nothing for this long is ended...
inline constexpr std::chrono::seconds kShortTimeout{20};
// ...and so is one whose next message comes this long after its last Binary one.
inline constexpr std::chrono::seconds kLongTimeout{120};

// POST: a full pool is tried this many more times, this far apart.
inline constexpr int kPostSlotRetries = 1000;
inline constexpr std::chrono::milliseconds kPostRetryDelay{100};
// POST: the silence after the file (10 s) that lets the model finish its last words.
inline constexpr std::size_t kPostSilenceSamples = 240000;
// POST: declared rates outside this range are refused.
inline constexpr std::uint32_t kMinPostRate = 1000;
inline constexpr std::uint32_t kMaxPostRate = 384000;

// A WebSocket client's message as the slot takes it: audio in pieces of at most one second and
// Ogg/Opus bytes in pieces of at most kMaxOggPiece, so the slot's bounded input bounds memory
// whatever the size of the client's frames.
inline constexpr std::size_t kMaxOggPiece = 64 * 1024;
std::vector<asr::InMsg> input_pieces(asr::InMsg message);

// The "Error" message that tells a WebSocket client why it is not served.
asio::awaitable<void> send_asr_error_frame(const std::shared_ptr<WebSocketSession>& socket,
                                           std::string message);

Handler batched_asr_streaming_handler(std::shared_ptr<const BatchedAsrModule> module,
                                      std::shared_ptr<const Config> config);
Handler batched_asr_post_handler(std::shared_ptr<const BatchedAsrModule> module,
                                 std::shared_ptr<const Config> config);

// How long a POST waits for its marker: 60 s plus four times the audio's length.
std::chrono::steady_clock::duration post_marker_wait(std::size_t samples_at_24k);

}  // namespace zorvi::server::batched_asr
