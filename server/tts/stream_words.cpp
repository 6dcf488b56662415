/*
 * Cuts client text into words, tokenises each one and queues it for the model loop, with the
 * word's text going to the log and a separate mark for the end of the text.
 */
#include "server/tts/stream_words.h"

#include "server/logging/log.h"

namespace zorvi::server {

TtsStreamWords::TtsStreamWords(Tokenizer tokenizer, std::uint32_t text_bos_token,
                               BlockingSender<TtsWordItem> words, BlockingSender<TtsLogItem> log)
    : tokenizer_(std::move(tokenizer)),
      text_bos_token_(text_bos_token),
      words_(std::move(words)),
      log_(std::move(log)) {}

void TtsStreamWords::on_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin <= text.size()) {
    // Without a further space the word runs to the end. "a  b" has size 4: begin 0 gives "a", 2 an
    // empty piece, 3 gives "b", and begin 5 stops the loop.
    const std::size_t end = std::min(text.find(' ', begin), text.size());
    const std::string_view word = text.substr(begin, end - begin);
    begin = end + 1;
    if (word.empty()) continue;
    std::vector<std::uint32_t> ids = tokenizer_.encode_ids(word);
    // Set only after encode_ids succeeds, and kept across messages.
    if (!bos_given_) {
      bos_given_ = true;
      ids.insert(ids.begin(), text_bos_token_);
    }
    try {
      log_.send(TtsLogText{std::string(word)});
    } catch (const ChannelClosed&) {
      // The log is best effort.
    }
    words_.send(TtsWordIds{std::move(ids)});
  }
}

void TtsStreamWords::on_binary(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 1 || bytes[0] != 0) return;
  ZLOG_INFO("zorvi_server::tts", "received end of stream");
  end_text();
}

void TtsStreamWords::end_text() {
  words_.send(TtsEndOfText{});
}

}  // namespace zorvi::server
