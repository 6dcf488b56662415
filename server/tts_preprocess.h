// Client text for text-to-speech to words with their token ids, and pauses written as break
// tags (<break time="1.5s"/>) to runs of pad tokens at 12.5 tokens per second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/tokenizer.h"

namespace zorvi::server {

// One stream's state: only the stream's first word carries `prefix_token`, however many calls
// its text arrives in.
struct TextPreprocessState {
  Tokenizer text_tokenizer;  // shares the module's model
  std::uint32_t prefix_token = 0;
  bool prefix_done = false;
};

// A word (as normalised) with its ids, or a pause: text "<break time=\"1.50s\">" and pad ids.
struct TextEntry {
  std::string text;
  std::vector<std::uint32_t> tokens;

  bool operator==(const TextEntry&) const = default;
};

// Pad id used when the tokenizer defines none.
inline constexpr std::uint32_t kDefaultPadToken = 3;
// Pauses are capped at 10 seconds.
inline constexpr double kMaxBreakSeconds = 10.0;

// The entries of `text` in order. A tokenizer failure is thrown; the entries of this call are
// lost and `prefix_done` keeps the value it reached. Nothing in the text itself is refused: a
// malformed tag is split like text, a tag whose time is not a number simply disappears.
std::vector<TextEntry> preprocess_text(TextPreprocessState& state, std::string_view text);

// A match of <break\s+time="([0-9.]+)s"\s*/> (\s being Unicode white space): the byte range of
// the whole tag and its seconds text.
struct BreakTagMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view seconds;
};

// The leftmost match at or after `from`. Linear in the length of the text: a failed attempt
// never reads past the next '<'.
std::optional<BreakTagMatch> find_break_tag(std::string_view text, std::size_t from);

}  // namespace zorvi::server
