// The word list of a posted synthesis: every text of the request split at spaces and
// tokenised up front, led by an empty lead-in word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/tokenizer.h"

namespace zorvi::server {

struct PostedWord {
  std::vector<std::uint32_t> ids;
  bool odd_text = false;  // from a text at an odd position; only the log reads it

  bool operator==(const PostedWord&) const = default;
};

// Split at U+0020 only; the first piece of each text at an even position gets `text_bos_token`
// (and is kept even when empty); other pieces without ids are dropped. The list starts with the
// lead-in word (no ids, flag true). A tokenizer failure is thrown.
std::vector<PostedWord> posted_word_list(const Tokenizer& tokenizer,
                                         const std::vector<std::string>& texts,
                                         std::uint32_t text_bos_token);

// The log form: [([], true), ([5, 17], false)].
std::string posted_word_list_debug(const std::vector<PostedWord>& words);

}  // namespace zorvi::server
