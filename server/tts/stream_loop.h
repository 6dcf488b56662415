// The model loop of a text-to-speech stream. It runs on a blocking thread and owns the stream's
// generation state: it feeds the words the receive loop delivers, finds where each word ends in
// the model's text stream, decodes each step's audio codes and hands every encoded chunk to
// the send loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/conditioners.h"
#include "model/tokenizer.h"
#include "model/tts_streaming.h"
#include "server/codec_frames/codec_frames.h"
#include "server/protocol/output_format.h"
#include "server/runtime/blocking_channel.h"
#include "server/runtime/channel.h"
#include "server/tts/session_log.h"

namespace zorvi::server {

// An item of the word channel: one word's token ids, or the end of the text.
struct TtsWordIds {
  std::vector<std::uint32_t> ids;
};
struct TtsEndOfText {};
using TtsWordItem = std::variant<TtsWordIds, TtsEndOfText>;

// One step's audio codes to its samples (stream_frame_decoder, or a fake in tests).
using TtsFrameDecoder = CodecFrameDecoder;

struct TtsStreamLoop {
  TtsStreamingState state;
  BlockingReceiver<TtsWordItem> words;
  BlockingSender<TtsLogItem> log;
  TtsFrameDecoder decode;
  UnboundedSender<std::vector<std::uint8_t>> output;
  Tokenizer tokenizer;
  std::uint64_t step_limit = 2048;
  std::optional<Condition> condition;
  OutputFormat format = OutputFormat::OggOpus;
  // The pause after a normal end, before the output channel closes.
  std::chrono::milliseconds end_pause{1000};
};

// Runs the loop to its end and logs INFO or ERROR "process loop exited". Returns the error's
// full text when the loop failed, so the session can close with an error status. The loop's
// senders are dropped on return, which closes the output channel.
std::optional<std::string> process_loop(TtsStreamLoop loop);

}  // namespace zorvi::server
