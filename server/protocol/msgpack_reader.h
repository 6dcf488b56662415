// Strict MessagePack reader for the clients' tagged messages.
//
// A message is a map holding a "type" entry (the variant's name or position) and one entry per
// field, or the positional form [tag, field values...]. The reader first walks the whole value
// in byte order (encoding faults, the depth limit and the tag are reported as they are met),
// then matches the body against the variant's fields. Walking keeps no copy of the value, so
// memory stays proportional to the decoded fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zorvi::server::msgpack {

// A refused message; what() is the client-facing text.
class DecodeError : public zorvi::Error {
 public:
  using zorvi::Error::Error;
};

enum class FieldType { Text, I64, F32List, ByteList, U64List };

struct FieldDecl {
  std::string_view name;
  FieldType type;
};

struct VariantDecl {
  std::string_view name;
  std::span<const FieldDecl> fields;
};

struct MessageKind {
  std::string_view name;  // the name in refusal texts, e.g. "InMsg"
  std::span<const VariantDecl> variants;
};

using FieldValue = std::variant<std::string, std::int64_t, std::vector<float>,
                                std::vector<std::uint8_t>, std::vector<std::uint64_t>>;

struct TaggedMessage {
  std::size_t variant = 0;         // position in `MessageKind::variants`
  std::vector<FieldValue> fields;  // in declaration order, each of its field's type
};

// Nesting of arrays, maps and ext values allowed, the outermost container counted as 1.
inline constexpr int kMaxDepth = 1023;

// Decodes one message from the start of `bytes` (later bytes are ignored); throws DecodeError.
TaggedMessage read_tagged_message(const MessageKind& kind, std::span<const std::uint8_t> bytes);

}  // namespace zorvi::server::msgpack
