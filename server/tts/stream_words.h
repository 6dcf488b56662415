// What the receive loop of a text-to-speech stream makes of the client's messages: text
// messages become words for the model loop (and the log), a Binary [0] ends the text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "model/tokenizer.h"
#include "server/runtime/blocking_channel.h"
#include "server/tts/session_log.h"
#include "server/tts/stream_loop.h"

namespace zorvi::server {

class TtsStreamWords {
 public:
  TtsStreamWords(Tokenizer tokenizer, std::uint32_t text_bos_token,
                 BlockingSender<TtsWordItem> words, BlockingSender<TtsLogItem> log);

  // Splits at U+0020 only, skipping empty pieces; each word is tokenised (the session's first
  // gets `text_bos_token` in front), logged as a Text item and sent to the model loop. Throws
  // the tokenizer's error, or ChannelClosed("sending on a closed channel") once the model loop
  // is gone.
  void on_text(std::string_view text);

  // The single byte 0 ends the text; any other binary message is ignored.
  void on_binary(std::span<const std::uint8_t> bytes);

  // Sends the end-of-text mark (also what the session does when its time cap fires while the
  // client is silent, so the model loop finishes its budget instead of waiting for words).
  void end_text();

 private:
  Tokenizer tokenizer_;
  std::uint32_t text_bos_token_;
  bool bos_given_ = false;
  BlockingSender<TtsWordItem> words_;
  BlockingSender<TtsLogItem> log_;
};

}  // namespace zorvi::server
