// Turning the model's speech-to-text events into the messages a client receives. Both services
// build "Word", "EndWord" and "Step" the same way; they differ only in which slot a message goes
// to and in what `buffered_pcm` says, which the callers decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/asr_events.h"
#include "server/protocol/asr_messages.h"

namespace zorvi::server::asr {

// Token ids to the word's text (the tokenizer's plain decoding); throws on ids it refuses.
using WordDecoder = std::function<std::string(const std::vector<std::uint32_t>&)>;

// For each extra head, in head order, its value for batch item `item`. A head without a value
// for that item gives 0, so a short list never reads past its end.
std::vector<float> item_prs(const std::vector<std::vector<float>>& prs, std::size_t item);

OutMsg step_message(const AsrStep& step, std::size_t item, std::uint64_t buffered_pcm);
// Throws whatever `decode` throws.
OutMsg word_message(const AsrWord& word, const WordDecoder& decode);
OutMsg end_word_message(const AsrEndWord& end_word);

// The messages of one stream (batch item 0) in event order: "Step" with `buffered_pcm` 0,
// "Word" and "EndWord". A decoding failure is thrown.
std::vector<OutMsg> stream_messages(const std::vector<AsrEvent>& events, const WordDecoder& decode);

}  // namespace zorvi::server::asr
