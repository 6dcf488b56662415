#pragma once
// The reading rules shared by every configuration record: how TOML values map onto record
// fields, and the wording of every refusal. Used only by the configuration readers.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "server/config/toml_value.h"

namespace zorvi::server::config_reading {

// A region of the document: 1-based line and column (in characters), end exclusive.
struct SourceSpan {
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;
};

SourceSpan span_of(const toml::source_region& region);

// A refusal met while mapping the document. The span is that of the innermost positioned
// value around the fault; it is filled in as the error travels outwards.
class ReadError : public std::exception {
 public:
  explicit ReadError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::optional<SourceSpan>& span() const { return span_; }
  void set_span_if_unknown(const SourceSpan& span) {
    if (!span_) span_ = span;
  }
  // The refusal is about a secret: its frame shows no source line.
  void withhold_source() { withhold_source_ = true; }
  bool withholds_source() const { return withhold_source_; }

 private:
  std::string message_;
  std::optional<SourceSpan> span_;
  bool withhold_source_ = false;
};

// A TOML value as a reader sees it. Values inside a module entry are read as one buffered
// whole, so they carry no position of their own: faults in them are reported at the entry.
class Value {
 public:
  Value(const toml::node& node, bool positioned) : node_(&node), positioned_(positioned) {}

  const toml::node& node() const { return *node_; }
  std::optional<SourceSpan> span() const;

  Value child(const toml::node& node) const { return Value(node, positioned_); }
  Value unpositioned() const { return Value(*node_, false); }

  // Entries of a table in the order the file gives them.
  std::vector<std::pair<std::string, Value>> entries() const;
  // Elements of an array.
  std::vector<Value> elements() const;

 private:
  const toml::node* node_;
  bool positioned_;
};

using Entries = std::vector<std::pair<std::string, Value>>;

// Runs `read`; a refusal from it without a position gets the position of `value`.
template <class F>
auto read_at(const Value& value, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (ReadError& e) {
    if (auto span = value.span()) e.set_span_if_unknown(*span);
    throw;
  }
}

// The found-value text of refusals: `string "x"`, "integer `1`", "map", ...
std::string describe(const Value& value);
// The kind alone, without the value: "string", "integer", "map", ...
std::string describe_kind(const Value& value);
std::string describe_integer(int64_t value);
std::string describe_float(double value);

// Shortest text that reads back as `value`, laid out without exponent, always with a point.
std::string format_float(double value);

[[noreturn]] void fail_invalid_type(const Value& found, std::string_view expected);
[[noreturn]] void fail_invalid_type(std::string_view found, std::string_view expected);
[[noreturn]] void fail_invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void fail_invalid_length(size_t length, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view key);
[[noreturn]] void fail_unknown_variant(std::string_view name,
                                       std::span<const std::string_view> alternatives);

// Scalars and collections by the common rules.
std::string read_string(const Value& value);
bool read_bool(const Value& value);
uint64_t read_u64(const Value& value);
uint32_t read_u32(const Value& value);
double read_f64(const Value& value);
float read_f32(const Value& value);
std::vector<std::string> read_string_list(const Value& value);
// A set of API keys under `key`: a refusal names the key and the kind found, never a value,
// and its frame shows no source line.
std::set<std::string> read_secret_string_set(const Value& value, std::string_view key);
std::map<std::string, std::string> read_string_map(const Value& value);
// Any TOML table, kept whole.
TomlTable read_toml_table(const Value& value);

// A kind written as its name or as a one-key table (`{ Name = {} }`). `names` are the accepted
// names in the order the unknown-variant message lists them; the result indexes `names`.
// Names in `with_number` take a number as the table's value ({ elu = 1.0 }), returned second.
std::pair<size_t, std::optional<double>> read_kind(
    const Value& value, std::span<const std::string_view> names,
    std::span<const std::string_view> with_number = {});

// The tag of an internally tagged record: text naming one of `names`; returns its index.
size_t read_tag(const Value& value, std::span<const std::string_view> names);

// A record read as a table (keys in any order, unknown ones skipped) or, for records nested
// in a module's record, as an array of its values in declaration order.
class RecordReader {
 public:
  // `name` is the record's name in messages, e.g. "struct Config".
  explicit RecordReader(std::string name) : name_(std::move(name)) {}

  template <class T, class R>
  RecordReader& required(std::string_view key, T& out, R read) {
    fields_.push_back({key, Presence::Required, [&out, read](const Value& v) { out = read(v); }});
    return *this;
  }
  template <class T, class R>
  RecordReader& optional(std::string_view key, std::optional<T>& out, R read) {
    fields_.push_back({key, Presence::Optional, [&out, read](const Value& v) { out = read(v); }});
    return *this;
  }
  // Absent: `out` keeps the value it holds.
  template <class T, class R>
  RecordReader& defaulted(std::string_view key, T& out, R read) {
    fields_.push_back({key, Presence::Defaulted, [&out, read](const Value& v) { out = read(v); }});
    return *this;
  }

  // Table form, from entries in file order.
  void read_entries(const Entries& entries);
  // Array form, from the values in declaration order.
  void read_elements(const std::vector<Value>& elements);
  // A table, or an array when `array_form`; any other value is refused.
  void read(const Value& value, bool array_form);

 private:
  enum class Presence { Required, Optional, Defaulted };
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<void(const Value&)> read;
  };

  std::string name_;
  std::vector<Field> fields_;
};

}  // namespace zorvi::server::config_reading
