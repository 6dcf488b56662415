/*
 * Maps each model event to one client message. stream_messages() picks the builder by event type
 * and keeps the order, while the builders can also be called alone for another batch item or
 * buffer count. Only words need the decoder.
 */
#include "server/asr_common/event_messages.h"

#include <type_traits>
#include <variant>

namespace zorvi::server::asr {

std::vector<float> item_prs(const std::vector<std::vector<float>>& prs, std::size_t item) {
  std::vector<float> out;
  out.reserve(prs.size());
  // The outer list runs over heads and the inner one over batch items: {{0.1, 0.9}, {0.4}} with
  // item 1 gives {0.9, 0}.
  for (const auto& head : prs) out.push_back(item < head.size() ? head[item] : 0.0f);
  return out;
}

OutMsg step_message(const AsrStep& step, std::size_t item, std::uint64_t buffered_pcm) {
  return out::Step{step.step_idx, item_prs(step.prs, item), buffered_pcm};
}

OutMsg word_message(const AsrWord& word, const WordDecoder& decode) {
  return out::Word{decode(word.tokens), word.start_time};
}

OutMsg end_word_message(const AsrEndWord& end_word) {
  return out::EndWord{end_word.stop_time};
}

std::vector<OutMsg> stream_messages(const std::vector<AsrEvent>& events,
                                    const WordDecoder& decode) {
  std::vector<OutMsg> messages;
  messages.reserve(events.size());
  for (const auto& event : events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, AsrStep>) {
            messages.push_back(step_message(e, 0, 0));
          } else if constexpr (std::is_same_v<E, AsrWord>) {
            messages.push_back(word_message(e, decode));
          } else {
            // This branch takes whatever is neither a step nor a word, so a new event type would
            // need a branch of its own above.
            messages.push_back(end_word_message(e));
          }
        },
        event);
  }
  return messages;
}

}  // namespace zorvi::server::asr
