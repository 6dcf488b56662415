// Text pieces of a conversation over a table tokenizer: special tokens, the first step, pair
// decodings that add nothing or a word, failures, and a piece cut inside a UTF-8 character.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/lm/text_pieces.h"

namespace zorvi::server::lm {
namespace {

// start 127, pad 3, eop 0, as the demo configuration has them.
TextDecoding table_decoding() {
  // Static, so the decode lambda can use it without a capture after this function has returned.
  // Keys are whole id sequences, which lets a pair decode to something other than its two parts
  // joined.
  static const std::map<std::vector<std::uint32_t>, std::string> table = {
      {{10}, "hello"},       {{10, 11}, "hello world"},
      {{11}, "world"},       {{12}, "hi"},
      {{12, 13}, "hi"},      {{13}, ""},
      {{14}, "caf\xc3\xa9"}, {{14, 15}, "caf\xc3\xa9!"},
      {{16}, "\xc3"},        {{16, 17}, "\xc3\xa9x"},
      {{20}, "a"},           {{20, 21}, "b"},
  };
  TextDecoding d;
  d.decode = [](const std::vector<std::uint32_t>& ids) {
    const auto it = table.find(ids);
    // Ids missing from the table act as a decoder failure, such as 99 alone or the pair 10, 12.
    if (it == table.end()) throw Error("piece id out of range");
    return it->second;
  };
  d.gen.text_start_token = 127;
  d.gen.text_pad_token = 3;
  d.gen.text_eop_token = 0;
  return d;
}

// For 10 then 11 the pair "hello world" loses the 5 bytes of "hello", leaving " world", whereas 11
// alone would lack the space. No value means there is nothing to report for the token; an empty
// string means it decoded but added no text.
TEST(LmTextPieces, PieceIsWhatTheTokenAddsToThePreviousOne) {
  struct Case {
    const char* what;
    std::uint32_t previous, token;
    std::optional<std::string> piece;
  };
  const Case cases[] = {
      {"start token", 10, 127, std::nullopt},
      {"pad token", 10, 3, std::nullopt},
      {"end-of-padding token", 10, 0, std::nullopt},
      {"pad on the first step", 127, 3, std::nullopt},
      {"first step: the token alone", 127, 10, "hello"},
      {"first step, undecodable", 127, 99, std::nullopt},
      {"previous undecodable", 99, 10, std::nullopt},
      {"pair undecodable", 10, 12, std::nullopt},
      {"the separator comes with the word", 10, 11, " world"},
      {"adds nothing: empty piece", 12, 13, ""},
      {"pair shorter than the previous alone: empty piece", 20, 21, ""},
      {"after a two-byte character", 14, 15, "!"},
  };
  const TextDecoding d = table_decoding();
  for (const auto& c : cases)
    EXPECT_EQ(text_token_to_string(d, c.previous, c.token), c.piece) << c.what;
}

TEST(LmTextPieces, PieceStartingInsideACharacterIsAnError) {
  const TextDecoding d = table_decoding();
  try {
    // Token 16 decodes to one byte, so cutting the pair after it would begin the piece at \xa9,
    // the second byte of a character.
    text_token_to_string(d, 16, 17);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "text piece starts inside a UTF-8 character");
  }
}

}  // namespace
}  // namespace zorvi::server::lm
