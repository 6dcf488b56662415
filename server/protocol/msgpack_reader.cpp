/*
 * Decodes one MessagePack message whose "type" entry picks the variant and so the types of its
 * fields. The input is read twice: a first walk finds the tag and checks encoding and nesting,
 * then the cursor goes back and the body is read into field values. A map may hold the tag
 * anywhere, an array holds it first. Cursor turns bytes into tokens, and a container's elements
 * are read from the same cursor, so each reader that succeeds must leave it exactly after its
 * value. Faults in the input throw DecodeError through fail.
 */
#include "server/protocol/msgpack_reader.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "server/protocol/debug_text.h"
#include "server/protocol/float_format.h"
#include "server/protocol/utf8.h"

namespace zorvi::server::msgpack {
namespace {

[[noreturn]] void fail(std::string text) {
  throw DecodeError(std::move(text));
}

// One decoded marker with its header or scalar payload. Containers carry their element count
// (a map counts its entries); their elements follow in the input.
struct Token {
  enum class Kind { UInt, Int, F32, F64, Nil, Bool, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Nil;
  // Kept because field_of_key accepts some unsigned encodings and refuses others, which the
  // decoded value alone cannot tell.
  std::uint8_t marker = 0;
  std::uint64_t u = 0;  // UInt
  std::int64_t i = 0;   // Int: the signed encodings, whatever the value
  double f = 0;         // F64, and F32 widened
  float f32 = 0;        // F32
  bool b = false;
  std::string_view bytes;   // Str, Bin, Ext payload
  std::uint64_t count = 0;  // Array elements, Map entries

  // Ext counts towards the depth limit like a container, although next() has already taken its
  // payload and no elements follow.
  bool is_container() const {
    return kind == Kind::Array || kind == Kind::Map || kind == Kind::Ext;
  }
  bool is_integer() const { return kind == Kind::UInt || kind == Kind::Int; }
};

// Keeps pos_ at most data_.size(), on which the unsigned subtractions in number and payload rely,
// so seek must be given only positions that came from pos(). The bytes of a token view the input,
// which must outlive it.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

  Token next() {
    if (pos_ >= data_.size()) fail("IO error while reading marker: failed to fill whole buffer");
    Token t;
    std::uint8_t m = data_[pos_++];
    t.marker = m;
    using K = Token::Kind;
    // These comma expressions fill the token and then return it. The small forms carry their value
    // or size in the marker: 0x7F is 127, 0xFF is -1, 0x93 is an array of 3 and 0xA5 a string of 5
    // bytes.
    if (m <= 0x7F) return t.kind = K::UInt, t.u = m, t;
    if (m >= 0xE0) return t.kind = K::Int, t.i = static_cast<std::int8_t>(m), t;
    if (m >= 0x80 && m <= 0x8F) return t.kind = K::Map, t.count = m & 0x0F, t;
    if (m >= 0x90 && m <= 0x9F) return t.kind = K::Array, t.count = m & 0x0F, t;
    if (m >= 0xA0 && m <= 0xBF) return t.kind = K::Str, t.bytes = payload(m & 0x1F), t;
    switch (m) {
      case 0xC0:
        t.kind = K::Nil;
        return t;
      case 0xC1:
        fail("wrong msgpack marker Reserved");
      case 0xC2:
      case 0xC3:
        t.kind = K::Bool;
        t.b = m == 0xC3;
        return t;
      case 0xC4:
      case 0xC5:
      case 0xC6:
        t.kind = K::Bin;
        // The width of the length doubles with each marker: 1 byte for 0xC4, 2 for 0xC5, 4 for
        // 0xC6. The other shifts by marker work the same way.
        t.bytes = payload(number(1 << (m - 0xC4)));
        return t;
      case 0xC7:
      case 0xC8:
      case 0xC9: {
        t.kind = K::Ext;
        // The length stands before the type byte here, so it has to be read first and kept until
        // the type is passed.
        std::uint64_t len = number(1 << (m - 0xC7));
        number(1);  // ext type
        t.bytes = payload(len);
        return t;
      }
      case 0xCA: {
        t.kind = K::F32;
        t.f32 = std::bit_cast<float>(static_cast<std::uint32_t>(number(4)));
        t.f = t.f32;
        return t;
      }
      case 0xCB:
        t.kind = K::F64;
        t.f = std::bit_cast<double>(number(8));
        return t;
      case 0xCC:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        t.kind = K::UInt;
        t.u = number(1 << (m - 0xCC));
        return t;
      case 0xD0:
        t.kind = K::Int;
        // The narrow cast restores the sign before widening: number gives 255 for the byte FF, and
        // the cast makes it -1.
        t.i = static_cast<std::int8_t>(number(1));
        return t;
      case 0xD1:
        t.kind = K::Int;
        t.i = static_cast<std::int16_t>(number(2));
        return t;
      case 0xD2:
        t.kind = K::Int;
        t.i = static_cast<std::int32_t>(number(4));
        return t;
      case 0xD3:
        t.kind = K::Int;
        t.i = static_cast<std::int64_t>(number(8));
        return t;
      case 0xD4:
      case 0xD5:
      case 0xD6:
      case 0xD7:
      case 0xD8:
        t.kind = K::Ext;
        number(1);  // ext type
        // The marker alone fixes the size: 1, 2, 4, 8 or 16 bytes for 0xD4 to 0xD8.
        t.bytes = payload(std::size_t{1} << (m - 0xD4));
        return t;
      case 0xD9:
      case 0xDA:
      case 0xDB:
        t.kind = K::Str;
        t.bytes = payload(number(1 << (m - 0xD9)));
        return t;
      case 0xDC:
      case 0xDD:
        t.kind = K::Array;
        // Arrays and maps have no one-byte count, so the widths start at 2: 0xDC reads 2 bytes and
        // 0xDD reads 4.
        t.count = number(2 << (m - 0xDC));
        return t;
      default:
        t.kind = K::Map;
        t.count = number(2 << (m - 0xDE));
        return t;  // 0xDE, 0xDF
    }
  }

 private:
  // A fixed-size big-endian number.
  std::uint64_t number(int bytes) {
    if (data_.size() - pos_ < static_cast<std::size_t>(bytes))
      fail("IO error while reading data: failed to fill whole buffer");
    std::uint64_t v = 0;
    // Bytes 01 02 give 1 * 256 + 2 = 258.
    for (int k = 0; k < bytes; ++k) v = (v << 8) | data_[pos_++];
    return v;
  }

  std::string_view payload(std::uint64_t len) {
    // Compares the length with what is left instead of adding it to pos_, so a huge length cannot
    // wrap round and pass.
    if (data_.size() - pos_ < len) fail("IO error while reading data: unexpected end of file");
    std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), len);
    pos_ += len;
    return s;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// How a value is named in "invalid type" texts.
std::string kind_found(const Token& t) {
  using K = Token::Kind;
  switch (t.kind) {
    case K::UInt:
      return "integer `" + std::to_string(t.u) + "`";
    case K::Int:
      return "integer `" + std::to_string(t.i) + "`";
    case K::F32:
    case K::F64:
      return "floating point `" + display_float(t.f) + "`";
    case K::Nil:
      return "unit value";
    case K::Bool:
      return t.b ? "boolean `true`" : "boolean `false`";
    case K::Str:
      // Text that is not UTF-8 is named like binary data, so debug_quoted gets only valid text.
      if (!is_valid_utf8(t.bytes)) return "byte array";
      return "string " + debug_quoted(t.bytes);
    case K::Bin:
      return "byte array";
    case K::Array:
      return "sequence";
    case K::Map:
      return "map";
    case K::Ext:
      return "newtype struct";
  }
  return "unknown";
}

void check_depth(const Token& t, int depth) {
  // `depth` is the level of the container itself, so one at level kMaxDepth still passes and one
  // inside it fails.
  if (t.is_container() && depth > kMaxDepth) fail("depth limit exceeded");
}

// Skips the elements of a container token just read at nesting level `depth`, checking the
// encoding and the depth limit. Iterative, so deep input costs heap, not stack.
void skip_children(Cursor& c, const Token& t, int depth) {
  if (t.kind == Token::Kind::Ext) return;
  std::vector<std::uint64_t> pending;
  // A map entry is a key and a value, two elements. Counts come from at most 32 bits, so doubling
  // cannot overflow.
  std::uint64_t remaining = t.kind == Token::Kind::Map ? 2 * t.count : t.count;
  // `remaining` counts what is left in the innermost open container and `pending` what is left in
  // those around it. For [[5], 7] it starts at 2; the inner array pushes 1 and sets it to 1; 5
  // brings it to 0, the pop restores 1, and 7 ends the walk. The inner loop is needed because
  // several containers can end at the same element.
  for (;;) {
    while (remaining == 0) {
      if (pending.empty()) return;
      remaining = pending.back();
      pending.pop_back();
      --depth;
    }
    --remaining;
    Token child = c.next();
    if (!child.is_container()) continue;
    check_depth(child, depth + 1);
    if (child.kind == Token::Kind::Ext) continue;
    pending.push_back(remaining);
    remaining = child.kind == Token::Kind::Map ? 2 * child.count : child.count;
    ++depth;
  }
}

// Reads one value inside the outermost container (level 1) and skips whatever it holds.
Token read_nested(Cursor& c) {
  Token t = c.next();
  if (t.is_container()) {
    check_depth(t, 2);
    skip_children(c, t, 2);
  }
  return t;
}

std::string variant_list(const MessageKind& kind) {
  std::string s = "one of ";
  for (std::size_t i = 0; i < kind.variants.size(); ++i) {
    if (i) s += ", ";
    s += "`";
    s += kind.variants[i].name;
    s += "`";
  }
  return s;
}

// Reads the tag value; a refused tag fails as soon as its kind is known.
std::size_t read_tag(Cursor& c, const MessageKind& kind) {
  Token t = c.next();
  using K = Token::Kind;
  // Names may come as string or binary and must match byte for byte; an unsigned number is a
  // position in kind.variants. Signed encodings are refused whatever their value, so D0 01 does
  // not select variant 1.
  if (t.kind == K::Str || t.kind == K::Bin) {
    for (std::size_t i = 0; i < kind.variants.size(); ++i)
      if (t.bytes == kind.variants[i].name) return i;
    fail("unknown variant `" + utf8_lossy(t.bytes) + "`, expected " + variant_list(kind));
  }
  if (t.kind == K::UInt) {
    if (t.u < kind.variants.size()) return static_cast<std::size_t>(t.u);
    fail("invalid value: integer `" + std::to_string(t.u) + "`, expected variant index 0 <= i < " +
         std::to_string(kind.variants.size()));
  }
  fail("invalid type: " + kind_found(t) + ", expected variant identifier");
}

bool is_tag_key(const Token& t) {
  return (t.kind == Token::Kind::Str || t.kind == Token::Kind::Bin) && t.bytes == "type";
}

FieldValue read_field(Cursor& c, FieldType type) {
  Token t = c.next();
  using K = Token::Kind;
  // Element and value faults are refused at once, so nested values need no skipping.
  auto invalid_type = [&](const Token& v, std::string_view expected) {
    fail("invalid type: " + kind_found(v) + ", expected " + std::string(expected));
  };
  switch (type) {
    case FieldType::Text:
      if (t.kind != K::Str && t.kind != K::Bin) invalid_type(t, "a string");
      // Binary values are accepted as text too, so this check covers both encodings.
      if (!is_valid_utf8(t.bytes)) fail("invalid value: byte array, expected a string");
      return std::string(t.bytes);
    case FieldType::I64:
      if (t.kind == K::Int) return t.i;
      if (t.kind != K::UInt) invalid_type(t, "i64");
      // 9223372036854775807 still fits; the next integer would turn negative in the cast below, so
      // it is refused.
      if (t.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail("invalid value: integer `" + std::to_string(t.u) + "`, expected i64");
      return static_cast<std::int64_t>(t.u);
    case FieldType::F32List: {
      if (t.kind != K::Array) invalid_type(t, "a sequence");
      std::vector<float> values;
      // Each element takes at least one byte, so after the walk the count cannot exceed the input
      // size. Reserving before that walk would trust a header that can announce some 4 billion
      // elements.
      values.reserve(t.count);  // the walk has seen every element
      for (std::uint64_t k = 0; k < t.count; ++k) {
        Token e = c.next();
        switch (e.kind) {
          case K::F32:
            values.push_back(e.f32);
            break;
          case K::F64:
            // The nearest single; a NaN keeps its sign.
            values.push_back(std::isnan(e.f)
                                 ? std::copysign(std::numeric_limits<float>::quiet_NaN(),
                                                 std::signbit(e.f) ? -1.0f : 1.0f)
                                 : static_cast<float>(e.f));
            break;
          case K::UInt:
            // Integers above 2^24 may be rounded: 16777217 becomes 16777216.
            values.push_back(static_cast<float>(e.u));
            break;
          case K::Int:
            values.push_back(static_cast<float>(e.i));
            break;
          default:
            invalid_type(e, "f32");
        }
      }
      return values;
    }
    case FieldType::ByteList: {
      if (t.kind != K::Array) invalid_type(t, "a sequence");
      std::vector<std::uint8_t> bytes;
      bytes.reserve(t.count);
      for (std::uint64_t k = 0; k < t.count; ++k) {
        Token e = c.next();
        // Judged by value, not by encoding: 200 is accepted both as CC C8 and as the signed D1 00
        // C8.
        if (e.kind == K::UInt && e.u <= 255) {
          bytes.push_back(static_cast<std::uint8_t>(e.u));
        } else if (e.kind == K::Int && e.i >= 0 && e.i <= 255) {
          bytes.push_back(static_cast<std::uint8_t>(e.i));
        } else if (e.kind == K::UInt) {
          fail("invalid value: integer `" + std::to_string(e.u) + "`, expected u8");
        } else if (e.kind == K::Int) {
          fail("invalid value: integer `" + std::to_string(e.i) + "`, expected u8");
        } else {
          invalid_type(e, "u8");
        }
      }
      return bytes;
    }
    case FieldType::U64List: {
      if (t.kind != K::Array) invalid_type(t, "a sequence");
      std::vector<std::uint64_t> values;
      values.reserve(t.count);
      for (std::uint64_t k = 0; k < t.count; ++k) {
        Token e = c.next();
        if (e.kind == K::UInt) {
          values.push_back(e.u);
        } else if (e.kind == K::Int && e.i >= 0) {
          values.push_back(static_cast<std::uint64_t>(e.i));
        } else if (e.kind == K::Int) {
          fail("invalid value: integer `" + std::to_string(e.i) + "`, expected usize");
        } else {
          invalid_type(e, "usize");
        }
      }
      return values;
    }
  }
  fail("unknown field type");
}

// Skips one already-walked value (no faults are possible any more).
void skip_value(Cursor& c) {
  Token t = c.next();
  if (t.is_container()) skip_children(c, t, 2);
}

// Which field a body key names: its position, kNoField for an ignored key; refuses other kinds.
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// Names match byte for byte. A number is a position among the variant's fields, and one past the
// end is ignored like an unknown name. By the marker rule CC 01 names field 1, while CD 00 01, the
// same value in 16 bits, is refused.
std::size_t field_of_key(const Token& key, const VariantDecl& variant) {
  using K = Token::Kind;
  if (key.kind == K::Str || key.kind == K::Bin) {
    for (std::size_t i = 0; i < variant.fields.size(); ++i)
      if (key.bytes == variant.fields[i].name) return i;
    return kNoField;
  }
  // Field positions are taken from the 7-bit, 8-bit and 64-bit unsigned encodings only.
  if (key.kind == K::UInt && (key.marker <= 0x7F || key.marker == 0xCC || key.marker == 0xCF))
    return key.u < variant.fields.size() ? static_cast<std::size_t>(key.u) : kNoField;
  fail("invalid type: " + kind_found(key) + ", expected field identifier");
}

std::string element_count(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

TaggedMessage read_map_body(Cursor& c, const MessageKind& kind, std::size_t variant_pos,
                            std::uint64_t entries) {
  const VariantDecl& variant = kind.variants[variant_pos];
  // One slot per field in declaration order, so the result does not depend on the order of the
  // entries. `seen` is separate because a default slot cannot be told from a value that was read.
  TaggedMessage msg{variant_pos, std::vector<FieldValue>(variant.fields.size())};
  std::vector<bool> seen(variant.fields.size(), false);
  for (std::uint64_t k = 0; k < entries; ++k) {
    Token key = c.next();
    // A container used as a key must be passed whole, or the next read would take its first
    // element for the entry's value.
    if (key.is_container()) skip_children(c, key, 2);
    // The first walk has already decoded the tag. A variant without fields ignores all its
    // entries, even those whose keys field_of_key would refuse.
    if (is_tag_key(key) || variant.fields.empty()) {
      skip_value(c);
      continue;
    }
    std::size_t field = field_of_key(key, variant);
    if (field == kNoField) {
      skip_value(c);
      continue;
    }
    // Checked before the value is read, so a repeated field is reported as a duplicate even when
    // its second value has the wrong type. Ignored keys may repeat.
    if (seen[field]) fail("duplicate field `" + std::string(variant.fields[field].name) + "`");
    msg.fields[field] = read_field(c, variant.fields[field].type);
    seen[field] = true;
  }
  // Runs after all entries, and names the first missing field in declaration order.
  for (std::size_t i = 0; i < variant.fields.size(); ++i)
    if (!seen[i]) fail("missing field `" + std::string(variant.fields[i].name) + "`");
  return msg;
}

TaggedMessage read_array_body(Cursor& c, const MessageKind& kind, std::size_t variant_pos,
                              std::uint64_t body_len) {
  const VariantDecl& variant = kind.variants[variant_pos];
  TaggedMessage msg{variant_pos, {}};
  std::size_t n = variant.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The length is checked only when a field is due, so a bad earlier value is reported first.
    // With 3 fields and a body of 2, both values are read and the third round fails with "invalid
    // length 2".
    if (i >= body_len)
      fail("invalid length " + std::to_string(body_len) + ", expected struct variant " +
           std::string(kind.name) + "::" + std::string(variant.name) + " with " + element_count(n));
    msg.fields.push_back(read_field(c, variant.fields[i].type));
  }
  // Surplus elements are refused here, whereas the map form ignores unknown names.
  if (body_len > n)
    fail("invalid length " + std::to_string(body_len) + ", expected " + element_count(n) +
         " in sequence");
  return msg;
}

}  // namespace

TaggedMessage read_tagged_message(const MessageKind& kind, std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  Token top = c.next();
  if (top.kind == Token::Kind::Map) {
    // Position of the first key. The field types are unknown until the tag is found, and the tag
    // may be the last entry, so the body is read again from here.
    std::size_t body = c.pos();
    bool tagged = false;
    std::size_t variant = 0;
    for (std::uint64_t k = 0; k < top.count; ++k) {
      Token key = read_nested(c);
      if (is_tag_key(key)) {
        // Checked before the second tag value is read, so that value plays no part in the failure.
        if (tagged) fail("duplicate field `type`");
        variant = read_tag(c, kind);
        tagged = true;
      } else {
        read_nested(c);
      }
    }
    if (!tagged) fail("missing field `type`");
    // The walk has passed every entry by now, so faults in the encoding are reported before faults
    // in the fields.
    c.seek(body);
    return read_map_body(c, kind, variant, top.count);
  }
  if (top.kind == Token::Kind::Array) {
    if (top.count == 0) fail("missing field `type`");
    std::size_t variant = read_tag(c, kind);
    std::size_t body = c.pos();
    // Starts at 1 because read_tag has consumed the first element. The results are dropped; the
    // walk only checks the encoding and nesting before field values are read.
    for (std::uint64_t k = 1; k < top.count; ++k) read_nested(c);
    c.seek(body);
    // The tag is not part of the body: an array of 4 passes a body length of 3. The refusal of
    // empty arrays above keeps this from wrapping below zero.
    return read_array_body(c, kind, variant, top.count - 1);
  }
  if (top.is_container()) skip_children(c, top, 1);
  fail("invalid type: " + kind_found(top) + ", expected internally tagged enum " +
       std::string(kind.name));
}

}  // namespace zorvi::server::msgpack
