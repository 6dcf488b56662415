// The POST route of a Python text-to-speech module: the whole text in one JSON body, the speech
// back as a 16-bit mono WAV at 24 kHz streamed while the model loop makes it.
#pragma once

#include <memory>
#include <string>

#include "server/config/config.h"
#include "server/http/router.h"
#include "server/py_tts/slots.h"

namespace zorvi::server::py_tts {

class PyTtsModule;

inline constexpr std::size_t kBodyChannelCapacity = 32;

// The WAV header (both sizes 0xFFFFFFFF: the length is not known), then each chunk of the
// slot's "Pcm" output as 16-bit samples, on `body`. Holds the slot's input until it ends, so
// the slot stays while the reply is read. When the model failed the stream, the body is marked
// aborted before it ends. A body whose reader has gone ends it with "channel closed".
asio::awaitable<void> pcm_to_i16_task(PyTtsInputSender input, Receiver<Chunk> output,
                                      std::shared_ptr<const TtsModelOutcome> outcome,
                                      Sender<std::string> body,
                                      std::shared_ptr<std::atomic<bool>> aborted);

Handler py_streaming_post_handler(std::shared_ptr<const PyTtsModule> module,
                                  std::shared_ptr<const Config> config);

}  // namespace zorvi::server::py_tts
