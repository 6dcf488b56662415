/*
 * Finds the text a token adds by decoding it together with its predecessor and removing what the
 * predecessor gives alone. An absent result means no piece, while an empty string is a piece
 * without text.
 */
#include "server/lm/text_pieces.h"

#include "base/error.h"

namespace zorvi::server::lm {
namespace {

std::optional<std::string> try_decode(const TextDecoding& decoding,
                                      const std::vector<std::uint32_t>& ids) {
  try {
    return decoding.decode(ids);
  } catch (const std::exception&) {
    return std::nullopt;  // a token the tokenizer cannot show gives no piece, not an error
  }
}

bool is_continuation_byte(char c) {
  // UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 masks to 0x80, but 'a' (0x61) to 0x40.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::optional<std::string> text_token_to_string(const TextDecoding& decoding,
                                                std::uint32_t previous, std::uint32_t token) {
  const auto& gen = decoding.gen;
  if (token == gen.text_start_token || token == gen.text_pad_token || token == gen.text_eop_token) {
    return std::nullopt;
  }
  if (previous == gen.text_start_token) return try_decode(decoding, {token});
  const auto alone = try_decode(decoding, {previous});
  if (!alone) return std::nullopt;
  const auto pair = try_decode(decoding, {previous, token});
  if (!pair) return std::nullopt;
  // Also keeps the index below in range. For "he" alone and "hello" as the pair, the piece is
  // "llo".
  if (pair->size() <= alone->size()) return std::string();
  if (is_continuation_byte((*pair)[alone->size()])) {
    throw Error("text piece starts inside a UTF-8 character");
  }
  return pair->substr(alone->size());
}

}  // namespace zorvi::server::lm
