/*
 * Reads typed values straight out of JSON text without building a tree. The caller asks for the
 * string, number, list or record it expects; the read method skips whitespace, looks at one byte,
 * and then consumes the value or throws ReadFailure. The methods share pos_, the read position,
 * depth_, the count of open containers, and path_, the fields and indexes leading to the current
 * value. A failure is flagged either as malformed text or as data of the wrong shape, and lists
 * and records close their container before passing it on.
 */
#include "server/protocol/json_reader.h"

#include <limits>

#include "server/protocol/debug_text.h"
#include "server/protocol/float_format.h"
#include "server/protocol/number_text.h"
#include "server/protocol/utf8.h"

namespace zorvi::server::json {
namespace {

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string element_count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace

std::string ReadFailure::message() const {
  std::string s = path_.empty() ? "" : path_ + ": ";
  s += text_;
  if (line_column_)
    s += " at line " + std::to_string(line_column_->first) + " column " +
         std::to_string(line_column_->second);
  return s;
}

std::string Reader::path_text() const {
  std::string s;
  for (std::size_t i = 0; i < path_.size(); ++i) {
    // Index segments carry their own brackets and take no dot, so field `a`, index 0 and field `b`
    // give `a[0].b`.
    if (!path_[i].index && i > 0) s.push_back('.');
    s += path_[i].text;
  }
  return s;
}

void Reader::fix_position(ReadFailure& f) {
  if (f.line_column_) return;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i)
    if (in_[i] == '\n') ++line, line_start = i + 1;
  f.line_column_ = {line, pos_ - line_start};
}

// Reports the position after the bytes consumed so far, so callers consume the offending byte
// first.
void Reader::fail_here(bool malformed, std::string text) {
  ReadFailure f(malformed, std::move(text));
  f.path_ = path_text();
  fix_position(f);
  throw f;
}

void Reader::fail_peek(bool malformed, std::string text) {
  // Reported one past the byte looked at, without consuming it: a record-level failure that is
  // already pending takes its position from where reading really stopped.
  std::size_t here = pos_;
  // Looking at the `2` of `[1 2`, at offset 3, reports column 4. At the end of input there is no
  // byte to count, so the position stays.
  if (pos_ < in_.size()) ++pos_;
  ReadFailure f(malformed, std::move(text));
  f.path_ = path_text();
  fix_position(f);
  pos_ = here;
  throw f;
}

// Throws without a line and column, which leaves them open for a later fix_position call.
void Reader::fail_data(std::string text) {
  ReadFailure f(false, std::move(text));
  f.path_ = path_text();
  throw f;
}

int Reader::skip_whitespace() {
  while (pos_ < in_.size() &&
         (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\t' || in_[pos_] == '\r'))
    ++pos_;
  return peek();
}

void Reader::enter() {
  // Tests before counting, so a refused container leaves depth_ unchanged and needs no matching
  // leave.
  if (depth_ + 1 > kMaxNesting) fail_peek(true, "recursion limit exceeded");
  ++depth_;
}

// Expects the first letter to be consumed already. `nul` ends as an EOF failure, `nux` as
// `expected ident`.
void Reader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next();
    if (c == kEnd) fail_here(true, "EOF while parsing a value");
    if (c != static_cast<unsigned char>(expected)) fail_here(true, "expected ident");
  }
}

std::uint16_t Reader::read_hex4() {
  // Fewer than four bytes left counts as a cut-off string, even if those bytes are not hex digits;
  // moving to the end makes the failure point there.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    fail_here(true, "EOF while parsing a string");
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(in_[pos_ + static_cast<std::size_t>(k)]);
    ok = ok && d >= 0;
    v = v * 16 + (d < 0 ? 0 : d);
  }
  // All four bytes are consumed before a bad digit is reported, so the column is the same
  // whichever digit was wrong.
  pos_ += 4;
  if (!ok) fail_here(true, "invalid escape");
  return static_cast<std::uint16_t>(v);
}

// Expects the backslash to be consumed already and appends the decoded character as UTF-8.
void Reader::read_escape(std::string& out, bool ignore) {
  int c = next();
  switch (c) {
    case kEnd:
      fail_here(true, "EOF while parsing a string");
    case '"':
      out.push_back('"');
      return;
    case '\\':
      out.push_back('\\');
      return;
    case '/':
      out.push_back('/');
      return;
    case 'b':
      out.push_back('\b');
      return;
    case 'f':
      out.push_back('\f');
      return;
    case 'n':
      out.push_back('\n');
      return;
    case 'r':
      out.push_back('\r');
      return;
    case 't':
      out.push_back('\t');
      return;
    case 'u':
      break;
    default:
      fail_here(true, "invalid escape");
  }
  std::uint16_t n = read_hex4();
  if (ignore) return;  // a skipped value's escapes are only checked for form
  if (n >= 0xDC00 && n <= 0xDFFF) fail_here(true, "lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    int p = peek();
    if (p == kEnd) fail_here(true, "EOF while parsing a string");
    eat();
    if (p != expected) fail_here(true, "unexpected end of hex escape");
  }
  std::uint16_t n2 = read_hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here(true, "lone leading surrogate in hex escape");
  // Each surrogate carries ten bits: for D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(n) - 0xD800) << 10) + (n2 - 0xDC00));
}

// Expects the opening quote to be consumed and consumes the closing one. With `ignore` the escapes
// and control characters are still checked, but the returned text is incomplete and must not be
// used.
std::string Reader::read_string_body(bool ignore) {
  std::string out;
  for (;;) {
    if (pos_ >= in_.size()) fail_here(true, "EOF while parsing a string");
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      ++pos_;
      read_escape(out, ignore);
      continue;
    }
    ++pos_;
    if (c < 0x20)
      fail_here(true, "control character (\\u0000-\\u001F) found while parsing a string");
    if (!ignore) out.push_back(static_cast<char>(c));
  }
  // Checked once over the whole string, so the failure points past the closing quote and not at
  // the bad byte.
  if (!ignore && !is_valid_utf8(out)) fail_here(true, "invalid unicode code point");
  return out;
}

// Checks the JSON number grammar while moving over the bytes, then picks the kind: U64 for whole
// numbers from zero up, I64 for negative ones, F64 for the rest. Expects whitespace to be skipped
// already.
Reader::Number Reader::read_number() {
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  // Taken after the minus sign, so the literal holds no sign and `positive` has to be applied to
  // every result.
  std::size_t start = pos_;
  int c = next();
  if (c == kEnd) fail_here(true, "EOF while parsing a value");
  if (c == '0') {
    // A zero may not be followed by another digit, so `01` is refused while `0` and `0.5` pass.
    if (is_digit(peek())) fail_peek(true, "invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    fail_here(true, "invalid number");
  }
  bool fraction_or_exponent = false;
  if (peek() == '.') {
    fraction_or_exponent = true;
    eat();
    if (!is_digit(peek())) {
      if (peek() == kEnd) fail_peek(true, "EOF while parsing a value");
      fail_peek(true, "invalid number");
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    fraction_or_exponent = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = next();
    if (d == kEnd) fail_here(true, "EOF while parsing a value");
    if (!is_digit(d)) fail_here(true, "invalid number");
    while (is_digit(peek())) eat();
  }
  std::string_view literal = in_.substr(start, pos_ - start);
  Number n{Number::F64};
  if (!fraction_or_exponent) {
    std::uint64_t sig = 0;
    bool fits = true;
    for (char ch : literal) {
      auto d = static_cast<std::uint64_t>(ch - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. After
      // 1844674407370955161 a last digit of 5 still fits, as (max - 5) / 10 is that same number;
      // with 6 the quotient is one smaller and the literal does not fit.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        fits = false;
        break;
      }
      sig = sig * 10 + d;
    }
    if (fits) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (positive) {
        n.kind = Number::U64, n.u = sig;
      } else if (sig != 0 && sig <= kMinMagnitude) {
        // Negating in unsigned arithmetic also covers a magnitude of 2^63, whose positive value
        // has no int64_t form.
        n.kind = Number::I64, n.i = static_cast<std::int64_t>(0 - sig);
      } else {
        n.f = -static_cast<double>(sig);  // -0 and magnitudes beyond i64 read as floats
      }
      return n;
    }
  }
  bool overflow = false;
  // Whole numbers too large for 64 bits arrive here too and are read as floats.
  n.f = decimal_literal_to_double(literal, overflow);
  if (overflow) fail_here(true, "number out of range");
  if (!positive) n.f = -n.f;
  return n;
}

// Accepts the same grammar as read_number but computes no value, so the out-of-range check is not
// made for skipped numbers.
void Reader::skip_number() {
  if (peek() == '-') eat();
  int c = next();
  if (c == kEnd) fail_here(true, "EOF while parsing a value");
  if (c == '0') {
    if (is_digit(peek())) fail_peek(true, "invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    fail_here(true, "invalid number");
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) {
      if (peek() == kEnd) fail_peek(true, "EOF while parsing a value");
      fail_peek(true, "invalid number");
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = next();
    if (d == kEnd) fail_here(true, "EOF while parsing a value");
    if (!is_digit(d)) fail_here(true, "invalid number");
    while (is_digit(peek())) eat();
  }
}

// Skips one value of any shape; iterative, so nesting costs one byte per level, not stack.
void Reader::skip_value() {
  std::string open;  // the brackets enclosing the current position
  // Reads a key and its colon, leaving pos_ before the value. `c` must be the byte at pos_ after
  // whitespace.
  auto expect_key = [&](int c) {
    if (c == '"') {
      eat();
      read_string_body(true);
    } else if (c == kEnd) {
      fail_peek(true, "EOF while parsing a value");
    } else {
      fail_peek(true, "key must be a string");
    }
    int d = skip_whitespace();
    if (d == ':') return eat();
    if (d == kEnd) fail_peek(true, "EOF while parsing an object");
    fail_peek(true, "expected `:`");
  };
  for (;;) {
    int c = skip_whitespace();
    switch (c) {
      case kEnd:
        fail_peek(true, "EOF while parsing a value");
      case 'n':
        eat();
        read_ident("ull");
        break;
      case 't':
        eat();
        read_ident("rue");
        break;
      case 'f':
        eat();
        read_ident("alse");
        break;
      case '"':
        eat();
        read_string_body(true);
        break;
      case '[':
      case '{': {
        // Adds the brackets opened here to those already entered by the typed methods, so
        // kMaxNesting limits the total depth.
        if (depth_ + static_cast<int>(open.size()) + 1 > kMaxNesting)
          fail_peek(true, "recursion limit exceeded");
        eat();
        int d = skip_whitespace();
        // An empty container is a complete value: it is never pushed to `open`, and the break
        // leads to the step after a value.
        if (c == '[' && d == ']') {
          eat();
          break;
        }
        if (c == '{' && d == '}') {
          eat();
          break;
        }
        open.push_back(static_cast<char>(c));
        // The first key has to be read here, because the outer loop only reads values; a list goes
        // straight to its first element.
        if (c == '{') expect_key(d);
        continue;
      }
      default:
        if (c == '-' || is_digit(c)) {
          skip_number();
          break;
        }
        fail_peek(true, "expected value");
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      // The outermost value is complete; whatever follows it is left for the caller.
      if (open.empty()) return;
      int d = skip_whitespace();
      char bracket = open.back();
      if (d == ',') {
        eat();
        // In an object a comma must bring another key. In a list the outer loop finds the next
        // value, so `[1,]` fails there with `expected value`.
        if (bracket == '{') expect_key(skip_whitespace());
        break;
      }
      if ((bracket == '[' && d == ']') || (bracket == '{' && d == '}')) {
        eat();
        open.pop_back();
        continue;
      }
      if (d == kEnd)
        fail_peek(true,
                  bracket == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      fail_peek(true, bracket == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
    }
  }
}

// Names the value found in place of the expected one. Scalars are read in full to be shown, so a
// syntax error inside one is reported instead of the type. Lists and maps are only named, and pos_
// stays at their opening bracket.
void Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
      eat();
      read_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      read_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      read_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      eat();
      found = "string " + debug_quoted(read_string_body(false));
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n = read_number();
        if (n.kind == Number::U64)
          found = "integer `" + std::to_string(n.u) + "`";
        else if (n.kind == Number::I64)
          found = "integer `" + std::to_string(n.i) + "`";
        else
          found = "floating point `" + json_float(n.f) + "`";
        break;
      }
      fail_peek(true, "expected value");
  }
  fail_data("invalid type: " + found + ", expected " + std::string(expected));
}

// Consumes the closing bracket. An extra element is refused here as well: a third one in the array
// form of a two-field record gives `trailing characters`.
void Reader::end_array() {
  int c = skip_whitespace();
  if (c == ']') return eat();
  if (c == ',') {
    eat();
    if (skip_whitespace() == ']') fail_peek(true, "trailing comma");
    fail_peek(true, "trailing characters");
  }
  if (c == kEnd) fail_peek(true, "EOF while parsing a list");
  fail_peek(true, "trailing characters");
}

// Unlike end_array, stops at a comma without looking past it, whatever follows.
void Reader::end_object() {
  int c = skip_whitespace();
  if (c == '}') return eat();
  if (c == ',') fail_peek(true, "trailing comma");
  if (c == kEnd) fail_peek(true, "EOF while parsing an object");
  fail_peek(true, "trailing characters");
}

std::string Reader::read_string() {
  int c = skip_whitespace();
  if (c == kEnd) fail_peek(true, "EOF while parsing a value");
  return positioned([&] {
    if (c == '"') {
      eat();
      return read_string_body(false);
    }
    fail_invalid_type("a string");
  });
}

// `expected` only goes into failure texts and does not change the accepted range. `-3` fails as an
// invalid value, while `3.0` and `-0` fail as floating point.
std::uint64_t Reader::read_u64(std::string_view expected) {
  int c = skip_whitespace();
  if (c == kEnd) fail_peek(true, "EOF while parsing a value");
  return positioned([&] {
    if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
    Number n = read_number();
    if (n.kind == Number::U64) return n.u;
    if (n.kind == Number::I64)
      fail_data("invalid value: integer `" + std::to_string(n.i) + "`, expected " +
                std::string(expected));
    fail_data("invalid type: floating point `" + json_float(n.f) + "`, expected " +
              std::string(expected));
  });
}

// Whole numbers are accepted as well; beyond 2^53 the conversion may round.
double Reader::read_f64() {
  int c = skip_whitespace();
  if (c == kEnd) fail_peek(true, "EOF while parsing a value");
  return positioned([&] {
    if (c != '-' && !is_digit(c)) fail_invalid_type("f64");
    Number n = read_number();
    if (n.kind == Number::U64) return static_cast<double>(n.u);
    if (n.kind == Number::I64) return static_cast<double>(n.i);
    return n.f;
  });
}

bool Reader::read_bool() {
  int c = skip_whitespace();
  if (c == kEnd) fail_peek(true, "EOF while parsing a value");
  return positioned([&] {
    if (c == 't' || c == 'f') {
      eat();
      // `c` still holds the first letter, which selects the rest of the word and then the result.
      read_ident(c == 't' ? "rue" : "alse");
      return c == 't';
    }
    fail_invalid_type("a boolean");
  });
}

std::vector<std::string> Reader::read_string_list() {
  int c = skip_whitespace();
  if (c == kEnd) fail_peek(true, "EOF while parsing a value");
  return positioned([&] {
    if (c != '[') fail_invalid_type("a sequence");
    // Stands outside the try block because a refused enter must not be followed by leave.
    enter();
    eat();
    std::vector<std::string> items;
    std::optional<ReadFailure> failure;
    try {
      for (bool first = true;; first = false) {
        int d = skip_whitespace();
        // Only reached with `]` for an empty list or after an element; a bracket after a comma is
        // caught below as a trailing comma.
        if (d == ']') break;
        if (!first) {
          if (d == kEnd) fail_peek(true, "EOF while parsing a list");
          if (d != ',') fail_peek(true, "expected `,` or `]`");
          eat();
          d = skip_whitespace();
          if (d == ']') fail_peek(true, "trailing comma");
        }
        if (d == kEnd)
          fail_peek(true, first ? "EOF while parsing a list" : "EOF while parsing a value");
        // Pushed before the read so that a failure names this element. items.size() is its index,
        // since the element is not stored yet.
        path_.push_back({true, "[" + std::to_string(items.size()) + "]"});
        items.push_back(read_string());
        path_.pop_back();
      }
    } catch (ReadFailure& f) {
      // Held back rather than passed on at once, so that leave runs on success and failure alike.
      failure = std::move(f);
    }
    leave();
    if (failure) {
      try {
        // Tries to step over the closing bracket, which moves pos_ for a failure that has no
        // position yet. A second failure here is dropped, because the first one is the cause to
        // report.
        end_array();
      } catch (ReadFailure&) {
      }
      throw *failure;
    }
    end_array();
    return items;
  });
}

// Fills a record from an object, with keys in any order, or from an array, with values in table
// order. The values are stored by the `read` callbacks of `fields`, so on failure the caller's
// record may be partly filled.
void Reader::read_struct(std::string_view record, std::span<const Field> fields) {
  int c = skip_whitespace();
  if (c == kEnd) fail_peek(true, "EOF while parsing a value");
  return positioned([&] {
    if (c != '{' && c != '[') fail_invalid_type("struct " + std::string(record));
    enter();
    eat();
    std::optional<ReadFailure> failure;
    try {
      if (c == '[') {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          int d = skip_whitespace();
          if (d != ']' && i > 0) {
            if (d == kEnd) fail_peek(true, "EOF while parsing a list");
            if (d != ',') fail_peek(true, "expected `,` or `]`");
            eat();
            d = skip_whitespace();
            if (d == ']') fail_peek(true, "trailing comma");
          }
          // The array form ignores `required` and needs every field: one element for a two-field
          // TtsQuery gives `invalid length 1, expected struct TtsQuery with 2 elements`.
          if (d == ']')
            fail_data("invalid length " + std::to_string(i) + ", expected struct " +
                      std::string(record) + " with " + element_count(fields.size()));
          if (d == kEnd)
            fail_peek(true, i == 0 ? "EOF while parsing a list" : "EOF while parsing a value");
          path_.push_back({true, "[" + std::to_string(i) + "]"});
          fields[i].read(*this);
          path_.pop_back();
        }
      } else {
        std::vector<bool> seen(fields.size(), false);
        for (bool first = true;; first = false) {
          int d = skip_whitespace();
          if (d == '}') break;
          if (!first) {
            if (d == kEnd) fail_peek(true, "EOF while parsing an object");
            if (d != ',') fail_peek(true, "expected `,` or `}`");
            eat();
            d = skip_whitespace();
            if (d == '}') fail_peek(true, "trailing comma");
          }
          if (d == kEnd)
            fail_peek(true, first ? "EOF while parsing an object" : "EOF while parsing a value");
          if (d != '"') fail_peek(true, "key must be a string");
          eat();
          std::string key = read_string_body(false);
          // An index equal to fields.size() stands for an unknown key.
          std::size_t field = fields.size();
          for (std::size_t i = 0; i < fields.size(); ++i)
            if (key == fields[i].name) field = i;
          // Tested before the key joins path_, so the message names the path of the record.
          // Repeated unknown keys are not refused.
          if (field < fields.size() && seen[field]) fail_data("duplicate field `" + key + "`");
          // Unknown keys are pushed too, so a syntax error inside a skipped value still names its
          // place.
          path_.push_back({false, key});
          int colon = skip_whitespace();
          if (colon == kEnd) fail_peek(true, "EOF while parsing an object");
          if (colon != ':') fail_peek(true, "expected `:`");
          eat();
          if (field < fields.size()) {
            fields[field].read(*this);
            seen[field] = true;
          } else {
            // Unknown fields are allowed, but their values must still be well-formed JSON.
            skip_value();
          }
          path_.pop_back();
        }
        // Runs only after the closing brace has been seen; with several required fields absent,
        // the first in table order is reported.
        for (std::size_t i = 0; i < fields.size(); ++i)
          if (fields[i].required && !seen[i])
            fail_data("missing field `" + std::string(fields[i].name) + "`");
      }
    } catch (ReadFailure& f) {
      failure = std::move(f);
    }
    leave();
    if (failure) {
      try {
        // The brace is not consumed yet when a missing field is found, so this step moves pos_
        // past it before the failure is thrown again.
        c == '[' ? end_array() : end_object();
      } catch (ReadFailure&) {
      }
      throw *failure;
    }
    c == '[' ? end_array() : end_object();
  });
}

}  // namespace zorvi::server::json
