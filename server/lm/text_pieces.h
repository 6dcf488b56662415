// The text a sampled token adds to what the client has been shown: looking one token back,
// the piece is what decoding [previous, token] adds to decoding [previous] alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/config.h"

namespace zorvi::server::lm {

// Token ids to text; throws when the ids cannot be decoded.
using TokenDecode = std::function<std::string(const std::vector<std::uint32_t>& ids)>;

struct TextDecoding {
  TokenDecode decode;
  LmGenerationConfig gen;  // the start, pad and end-of-padding tokens are never text
};

// Nothing for the start, pad and end-of-padding tokens and when a decoding fails; an empty
// piece when the token adds nothing. A piece that would start inside a UTF-8 character throws
// Error "text piece starts inside a UTF-8 character".
std::optional<std::string> text_token_to_string(const TextDecoding& decoding,
                                                std::uint32_t previous, std::uint32_t token);

}  // namespace zorvi::server::lm
