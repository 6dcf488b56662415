/*
 * Turns parsed toml++ nodes into plain C++ values and stops with a worded ReadError at the first
 * one that does not fit. The scalar readers throw without a position; read_at, wrapped around
 * nested reads, adds a span as the exception passes outwards, and the first span set wins. For
 * records, callers register fields on a RecordReader and then call read, which picks the table or
 * array form and lets the field closures write straight into the callers' variables. A Value only
 * points at its node, so the parsed document must outlive the reading.
 */
#include "server/config/toml_reader.h"

#include "server/protocol/debug_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace zorvi::server::config_reading {

SourceSpan span_of(const toml::source_region& region) {
  return {region.begin.line, region.begin.column, region.end.line, region.end.column};
}

std::optional<SourceSpan> Value::span() const {
  if (!positioned_) return std::nullopt;
  const auto& region = node_->source();
  if (region.begin.line == 0) return std::nullopt;
  return span_of(region);
}

// Gives an empty list for anything but a table, so callers that must refuse other kinds check the
// kind first. Key positions are used for sorting even when the value is unpositioned, so file
// order holds inside buffered values too.
Entries Value::entries() const {
  struct Placed {
    toml::source_position position;
    std::pair<std::string, Value> entry;
  };
  std::vector<Placed> placed;
  const toml::table* table = node_->as_table();
  if (!table) return {};
  for (const auto& [key, node] : *table) {
    // child() hands on this value's positioned flag, so a whole subtree either reports positions
    // or does not.
    placed.push_back({key.source().begin, {std::string(key.str()), child(node)}});
  }
  // toml++ keeps keys sorted; the file order is the order in which keys first appear.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return std::pair(a.position.line, a.position.column) <
           std::pair(b.position.line, b.position.column);
  });
  Entries out;
  out.reserve(placed.size());
  for (auto& p : placed) out.push_back(std::move(p.entry));
  return out;
}

std::vector<Value> Value::elements() const {
  std::vector<Value> out;
  const toml::array* array = node_->as_array();
  if (!array) return out;
  for (const auto& node : *array) out.push_back(child(node));
  return out;
}

namespace {

// Needs at least one name; fail_unknown_variant handles the empty list itself. Two names read "`a`
// or `b`", three read "one of `a`, `b`, `c`".
std::string alternatives_text(std::span<const std::string_view> names) {
  auto ticked = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

// Exact, case-sensitive match; the index of the first hit is returned.
std::optional<size_t> find_name(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Deep copy that keeps no link to the nodes, so the result may outlive the parsed document but has
// no positions.
TomlValue to_toml_value(const toml::node& node) {
  if (auto s = node.as_string()) return {s->get()};
  if (auto i = node.as_integer()) return {i->get()};
  if (auto f = node.as_floating_point()) return {f->get()};
  if (auto b = node.as_boolean()) return {b->get()};
  if (auto a = node.as_array()) {
    TomlArray out;
    for (const auto& element : *a) out.push_back(to_toml_value(element));
    return {std::move(out)};
  }
  if (auto t = node.as_table()) {
    TomlTable out;
    for (const auto& [key, value] : *t) out.emplace(std::string(key.str()), to_toml_value(value));
    return {std::move(out)};
  }
  // A node reaching this point is a date, a time or a date-time, so just one of the three casts
  // succeeds and writes the text.
  std::ostringstream text;
  if (auto d = node.as_date()) text << d->get();
  if (auto t = node.as_time()) text << t->get();
  if (auto dt = node.as_date_time()) text << dt->get();
  return {TomlDateTime{text.str()}};
}

}  // namespace

// Takes the shortest scientific form apart and places the point by hand. 1.5e-07 has digits "15"
// and point -6, giving "0.00000015"; 1.25e+01 has digits "125" and point 2, giving "12.5"; 1e+02
// has digits "1" and point 3, giving "100.0".
std::string format_float(double value) {
  // NaN and infinities have no digits or exponent to take apart, so they must leave before the
  // parsing below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading "+", so it is stepped over; a "-" is left for it to
  // parse.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  // The value is 0.<digits> times ten to the power of `point`.
  int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // The digits end before the point, so zeros fill the gap and ".0" keeps the text recognisable
    // as a float. Zero comes through here as "0.0".
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string describe_integer(int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string describe_float(double value) {
  return "floating point `" + format_float(value) + "`";
}

std::string describe(const Value& value) {
  const auto& node = value.node();
  if (auto s = node.as_string()) {
    return "string " + debug_quoted(s->get());
  }
  if (auto i = node.as_integer()) return describe_integer(i->get());
  if (auto f = node.as_floating_point()) return describe_float(f->get());
  if (auto b = node.as_boolean())
    return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (node.is_array()) return "sequence";
  // Tables, and date-times, which the reader hands over as maps.
  return "map";
}

std::string describe_kind(const Value& value) {
  const auto& node = value.node();
  if (node.is_string()) return "string";
  if (node.is_integer()) return "integer";
  if (node.is_floating_point()) return "floating point";
  if (node.is_boolean()) return "boolean";
  if (node.is_array()) return "sequence";
  return "map";
}

// Quotes the found value in the message, so it must not be used for secrets;
// read_secret_string_set builds its own text for that reason.
void fail_invalid_type(const Value& found, std::string_view expected) {
  fail_invalid_type(describe(found), expected);
}

void fail_invalid_type(std::string_view found, std::string_view expected) {
  throw ReadError("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

void fail_invalid_value(std::string_view found, std::string_view expected) {
  throw ReadError("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

void fail_invalid_length(size_t length, std::string_view expected) {
  throw ReadError("invalid length " + std::to_string(length) + ", expected " +
                  std::string(expected));
}

void fail_missing_field(std::string_view key) {
  throw ReadError("missing field `" + std::string(key) + "`");
}

void fail_unknown_variant(std::string_view name, std::span<const std::string_view> alternatives) {
  std::string message = "unknown variant `" + std::string(name) + "`, ";
  if (alternatives.empty()) {
    message += "there are no variants";
  } else {
    message += "expected " + alternatives_text(alternatives);
  }
  throw ReadError(std::move(message));
}

std::string read_string(const Value& value) {
  if (auto s = value.node().as_string()) return s->get();
  fail_invalid_type(value, "a string");
}

bool read_bool(const Value& value) {
  if (auto b = value.node().as_boolean()) return b->get();
  fail_invalid_type(value, "a boolean");
}

namespace {

// A non-integer is a type error, while an integer out of range is a value error that shows the
// number: 4294967296 read as u32 is refused with "expected u32".
uint64_t read_unsigned(const Value& value, uint64_t max, std::string_view type) {
  auto i = value.node().as_integer();
  if (!i) fail_invalid_type(value, type);
  int64_t v = i->get();
  // The sign is tested before the cast, because -1 would turn into the largest uint64_t and pass
  // the u64 limit.
  if (v < 0 || static_cast<uint64_t>(v) > max) fail_invalid_value(describe_integer(v), type);
  return static_cast<uint64_t>(v);
}

// Integers are accepted where a float is expected, so `1` reads as 1.0.
double read_number(const Value& value, std::string_view type) {
  if (auto f = value.node().as_floating_point()) return f->get();
  if (auto i = value.node().as_integer()) return static_cast<double>(i->get());
  fail_invalid_type(value, type);
}

}  // namespace

uint64_t read_u64(const Value& value) {
  // TOML integers arrive as int64_t, so with this limit only negative numbers are refused.
  return read_unsigned(value, UINT64_MAX, "u64");
}

uint32_t read_u32(const Value& value) {
  return static_cast<uint32_t>(read_unsigned(value, UINT32_MAX, "u32"));
}

double read_f64(const Value& value) {
  return read_number(value, "f64");
}

float read_f32(const Value& value) {
  // Converting straight to float rounds once; going through double could round a large integer
  // twice. read_number is then left with floats and refusals.
  if (auto i = value.node().as_integer()) return static_cast<float>(i->get());
  return static_cast<float>(read_number(value, "f32"));
}

std::vector<std::string> read_string_list(const Value& value) {
  if (!value.node().is_array()) fail_invalid_type(value, "a sequence");
  std::vector<std::string> out;
  for (const auto& element : value.elements()) {
    // read_at places a refusal at the offending element instead of at the whole list.
    out.push_back(read_at(element, [&] { return read_string(element); }));
  }
  return out;
}

std::set<std::string> read_secret_string_set(const Value& value, std::string_view key) {
  // Uses describe_kind, as describe would put the secret itself in the message. The span is set
  // here at the innermost value, and read_at calls further out do not replace it.
  auto refuse = [&](const Value& found, std::string_view what, std::string_view expected) {
    ReadError error("invalid type for " + std::string(what) + "`" + std::string(key) +
                    "`: " + describe_kind(found) + ", expected " + std::string(expected));
    error.withhold_source();
    if (auto span = found.span()) error.set_span_if_unknown(*span);
    throw error;
  };
  if (!value.node().is_array()) refuse(value, "", "a sequence");
  std::set<std::string> out;
  for (const auto& element : value.elements()) {
    auto s = element.node().as_string();
    if (!s) refuse(element, "an element of ", "a string");
    // Repeated keys collapse into one entry without an error.
    out.insert(s->get());
  }
  return out;
}

std::map<std::string, std::string> read_string_map(const Value& value) {
  if (!value.node().is_table()) fail_invalid_type(value, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, element] : value.entries()) {
    out.emplace(key, read_at(element, [&] { return read_string(element); }));
  }
  return out;
}

TomlTable read_toml_table(const Value& value) {
  if (!value.node().is_table()) fail_invalid_type(value, "a map");
  return std::get<TomlTable>(to_toml_value(value.node()).value);
}

// With "elu" in `with_number`, `{ elu = 1.0 }` returns its index and 1.0, while the bare string
// "elu" is refused for lacking its number. A name outside `with_number` is accepted as a string or
// with an empty table.
std::pair<size_t, std::optional<double>> read_kind(const Value& value,
                                                   std::span<const std::string_view> names,
                                                   std::span<const std::string_view> with_number) {
  auto lookup = [&](std::string_view name) {
    auto index = find_name(name, names);
    if (!index) fail_unknown_variant(name, names);
    return *index;
  };
  auto takes_number = [&](size_t index) {
    return find_name(names[index], with_number).has_value();
  };

  if (auto s = value.node().as_string()) {
    size_t index = lookup(s->get());
    if (takes_number(index)) fail_invalid_type("unit variant", "newtype variant");
    return {index, std::nullopt};
  }
  if (auto t = value.node().as_table()) {
    // The size check also guards front() below, which needs an entry to exist.
    if (t->size() != 1) fail_invalid_value("map", "map with a single key");
    auto [name, inner] = value.entries().front();
    // An unknown name is thrown outside read_at, so it is reported at the whole value rather than
    // at the inner one.
    size_t index = lookup(name);
    if (takes_number(index)) {
      return {index, read_at(inner, [&] { return read_f64(inner); })};
    }
    auto inner_table = inner.node().as_table();
    if (!inner_table || !inner_table->empty()) {
      // The wrapper exists only to give this refusal the position of the inner value.
      read_at(inner, [&] { fail_invalid_type(inner, "unit"); });
    }
    return {index, std::nullopt};
  }
  fail_invalid_type(value, "string or map");
}

size_t read_tag(const Value& value, std::span<const std::string_view> names) {
  auto s = value.node().as_string();
  if (!s) fail_invalid_type(value, "variant identifier");
  auto index = find_name(s->get(), names);
  if (!index) fail_unknown_variant(s->get(), names);
  return *index;
}

// Handles entries in file order, so the first bad value in the file is the one reported. Fields
// read before a refusal have already been written to their targets.
void RecordReader::read_entries(const Entries& entries) {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [key, value] : entries) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      // A key that matches no field runs off the end of this loop and is ignored.
      if (fields_[i].key != key) continue;
      if (seen[i]) read_at(value, [&] { throw ReadError("duplicate field `" + key + "`"); });
      seen[i] = true;
      read_at(value, [&] { fields_[i].read(value); });
      break;
    }
  }
  // Missing fields are looked for only after the entries are read, so a bad value is reported
  // ahead of an absent key. This error has no position of its own and takes that of an enclosing
  // read_at. Absent Optional and Defaulted fields leave their targets untouched.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::Required) fail_missing_field(fields_[i].key);
  }
}

// Values match fields purely by position, so reordering the registrations changes what an array
// means.
void RecordReader::read_elements(const std::vector<Value>& elements) {
  const size_t count = fields_.size();
  for (size_t i = 0; i < count; ++i) {
    if (i < elements.size()) {
      read_at(elements[i], [&] { fields_[i].read(elements[i]); });
    } else if (fields_[i].presence != Presence::Defaulted) {
      fail_invalid_length(elements.size(), name_ + " with " + std::to_string(count) +
                                               (count == 1 ? " element" : " elements"));
    }
  }
  // Surplus values are refused only after the known ones were read, so a bad value among those is
  // reported first.
  if (elements.size() > count) {
    fail_invalid_length(
        elements.size(),
        std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence"));
  }
}

// An array given while `array_form` is false is refused like any other wrong kind, with the
// record's name as the expected type.
void RecordReader::read(const Value& value, bool array_form) {
  if (value.node().is_table()) return read_entries(value.entries());
  if (array_form && value.node().is_array()) return read_elements(value.elements());
  fail_invalid_type(value, name_);
}

}  // namespace zorvi::server::config_reading
