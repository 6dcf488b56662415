// The WebSocket route of a Python text-to-speech module: a session takes a slot, then its
// receive loop turns the client's text into words for the model loop and its send loop writes
// the slot's chunks and closes the connection once the slot is emptied.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "server/config/config.h"
#include "server/http/router.h"
#include "server/http/websocket.h"
#include "server/py_tts/slots.h"
#include "server/tts_preprocess.h"

namespace zorvi::server::py_tts {

class PyTtsModule;
struct PyTtsLimits;

// Every word of `text` (the stream's first word with the bos token in front) on the slot's
// input, waiting for room in its budget. A closed input throws "sending on a closed channel".
asio::awaitable<void> send_text(TextPreprocessState& state, PyTtsInputSender& input,
                                std::string_view text);

// Set by the send loop before it closes the connection: the receive loop's pending read then
// ends as the stream's end, not as a failure.
using ClosingFlag = std::shared_ptr<std::atomic<bool>>;

// Reads until the client closes, the stream ends or nothing (not even a Ping or Pong) arrives
// for `limits.recv_timeout` (INFO "recv loop short timeout"); time spent waiting for room in
// the input budget does not count. Bad input ends it with the error.
asio::awaitable<void> py_recv_loop(std::shared_ptr<WebSocketSession> socket, PyTtsInputSender input,
                                   TextPreprocessState state, std::size_t batch_idx,
                                   const PyTtsLimits& limits, ClosingFlag closing);

// Writes every chunk as one Binary message, with an empty Ping just before the chunk or end
// that finds more than `limits.ping_interval` passed since the last one. Once the output is
// closed it sends the close (1011 "synthesis failed" when the model failed the stream) and
// gives the client `limits.close_wait` to answer.
asio::awaitable<void> py_send_loop(std::shared_ptr<WebSocketSession> socket, Receiver<Chunk> output,
                                   std::shared_ptr<const TtsModelOutcome> outcome,
                                   const PyTtsLimits& limits, ClosingFlag closing);

Handler py_streaming_handler(std::shared_ptr<const PyTtsModule> module,
                             std::shared_ptr<const Config> config);

}  // namespace zorvi::server::py_tts
