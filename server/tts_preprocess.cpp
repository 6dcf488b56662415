#include "server/tts_preprocess.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/error.h"
#include "server/protocol/number_text.h"
#include "server/protocol/utf8.h"

namespace zorvi::server {
namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `i` and its length; an ill-formed byte counts as one non-space unit.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

CodePoint code_point_at(std::string_view s, std::size_t i) {
  const std::size_t n = utf8_sequence_length(s.substr(i, 4));
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 0) return {0xFFFD, 1};
  if (n == 1) return {b0, 1};
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// Length of the white space run starting at `i`.
std::size_t white_space_run(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size()) {
    const CodePoint cp = code_point_at(s, j);
    if (!is_white_space(cp.value)) break;
    j += cp.length;
  }
  return j - i;
}

std::string_view trim_white_space(std::string_view s) {
  s.remove_prefix(white_space_run(s, 0));
  // Walk forward remembering where the last non-space ended: UTF-8 cannot be read backwards
  // without re-synchronising.
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = code_point_at(s, i);
    i += cp.length;
    if (!is_white_space(cp.value)) last_end = i;
  }
  return s.substr(0, last_end);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    i += white_space_run(s, i);
    const std::size_t start = i;
    while (i < s.size()) {
      const CodePoint cp = code_point_at(s, i);
      if (is_white_space(cp.value)) break;
      i += cp.length;
    }
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Right single quotation mark to an apostrophe; en dashes and parentheses removed; a colon
// separates words.
std::string normalise(std::string_view s) {
  static constexpr std::string_view kRightQuote = "\xE2\x80\x99";
  static constexpr std::string_view kEnDash = "\xE2\x80\x93";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with(kRightQuote)) {
      out += '\'';
      i += kRightQuote.size();
    } else if (rest.starts_with(kEnDash)) {
      i += kEnDash.size();
    } else {
      const char c = s[i++];
      if (c == ':') {
        out += ' ';
      } else if (c != '(' && c != ')') {
        out += c;
      }
    }
  }
  return out;
}

// The seconds of a tag. The tag only admits digits and dots, so "." or "1.2.3" are what fails.
std::optional<double> parse_seconds(std::string_view text) {
  try {
    return parse_f64_text(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

TextEntry pause_entry(double seconds, std::uint32_t pad_token) {
  // Shortest digits are not wanted here: the tag shows exactly two decimals.
  std::array<char, 400> digits{};
  const auto res = std::to_chars(digits.data(), digits.data() + digits.size(), seconds,
                                 std::chars_format::fixed, 2);
  TextEntry entry;
  entry.text = "<break time=\"" + std::string(digits.data(), res.ptr) + "s\">";
  const double steps = std::floor(std::min(seconds, kMaxBreakSeconds) * 12.5);
  entry.tokens.assign(static_cast<std::size_t>(std::max(1.0, steps)), pad_token);
  return entry;
}

void append_words(TextPreprocessState& state, std::string_view piece,
                  std::vector<TextEntry>& entries) {
  const std::string normalised = normalise(piece);
  for (std::string_view word : split_white_space(normalised)) {
    std::vector<std::uint32_t> ids = state.text_tokenizer.encode_ids(word);
    if (!state.prefix_done) {
      ids.insert(ids.begin(), state.prefix_token);
      state.prefix_done = true;
    }
    entries.push_back({std::string(word), std::move(ids)});
  }
}

}  // namespace

std::optional<BreakTagMatch> find_break_tag(std::string_view text, std::size_t from) {
  static constexpr std::string_view kOpen = "<break";
  static constexpr std::string_view kTime = "time=\"";
  std::size_t start = text.find('<', from);
  while (start != std::string_view::npos) {
    // `at` only moves forward, and every character the pattern accepts after its first is
    // something other than '<', so a failed attempt ends at or before the next '<'.
    std::size_t at = start;
    const auto fail = [&] { start = text.find('<', std::max(at, start + 1)); };
    if (text.substr(at, kOpen.size()) != kOpen) {
      at += 1;
      fail();
      continue;
    }
    at += kOpen.size();
    const std::size_t gap = white_space_run(text, at);
    at += gap;
    if (gap == 0 || text.substr(at, kTime.size()) != kTime) {
      fail();
      continue;
    }
    at += kTime.size();
    const std::size_t digits_begin = at;
    while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.')) ++at;
    const std::size_t digits_end = at;
    if (digits_end == digits_begin || text.substr(at, 2) != "s\"") {
      fail();
      continue;
    }
    at += 2;
    at += white_space_run(text, at);
    if (text.substr(at, 2) != "/>") {
      fail();
      continue;
    }
    at += 2;
    return BreakTagMatch{start, at, text.substr(digits_begin, digits_end - digits_begin)};
  }
  return std::nullopt;
}

std::vector<TextEntry> preprocess_text(TextPreprocessState& state, std::string_view text) {
  const std::int32_t pad_id = state.text_tokenizer.pad_id();
  const std::uint32_t pad_token =
      pad_id < 0 ? kDefaultPadToken : static_cast<std::uint32_t>(pad_id);
  std::vector<TextEntry> entries;
  std::size_t pos = 0;
  while (auto tag = find_break_tag(text, pos)) {
    append_words(state, trim_white_space(text.substr(pos, tag->begin - pos)), entries);
    if (const auto seconds = parse_seconds(tag->seconds); seconds && *seconds > 0) {
      entries.push_back(pause_entry(*seconds, pad_token));
    }
    pos = tag->end;
  }
  append_words(state, trim_white_space(text.substr(pos)), entries);
  return entries;
}

}  // namespace zorvi::server
