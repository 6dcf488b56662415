/*
 * Splits the request's texts into tokenised words in one flat list, and prints such a list for the
 * log. Texts at even and odd positions differ in their flag and in the start token.
 */
#include "server/tts/posted_words.h"

#include <string_view>

namespace zorvi::server {

std::vector<PostedWord> posted_word_list(const Tokenizer& tokenizer,
                                         const std::vector<std::string>& texts,
                                         std::uint32_t text_bos_token) {
  std::vector<PostedWord> words{{{}, true}};
  for (std::size_t j = 0; j < texts.size(); ++j) {
    const bool odd = j % 2 == 1;
    const std::string_view text = texts[j];
    std::size_t begin = 0;
    bool first = true;
    for (;;) {
      // Without a further space find gives npos, which min turns into the text's end. In "a  b"
      // the pieces are "a", an empty one and "b".
      const std::size_t end = std::min(text.find(' ', begin), text.size());
      std::vector<std::uint32_t> ids = tokenizer.encode_ids(text.substr(begin, end - begin));
      if (first && !odd) {
        ids.insert(ids.begin(), text_bos_token);
      }
      if (!ids.empty()) words.push_back({std::move(ids), odd});
      first = false;
      // Tested after the piece is handled, so an empty text still yields one piece.
      if (end == text.size()) break;
      begin = end + 1;
    }
  }
  return words;
}

std::string posted_word_list_debug(const std::vector<PostedWord>& words) {
  std::string out = "[";
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) out += ", ";
    out += "([";
    for (std::size_t i = 0; i < words[w].ids.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(words[w].ids[i]);
    }
    out += words[w].odd_text ? "], true)" : "], false)";
  }
  out += "]";
  return out;
}

}  // namespace zorvi::server
