// JSON text writers: the value forms shared by the compact (HTTP replies) and pretty (session
// logs) layouts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::server::json {

// A JSON string: quote, backslash and control characters escaped, everything else unchanged
// (invalid UTF-8 becomes U+FFFD).
void write_string(std::string& out, std::string_view text);
void write_uint(std::string& out, std::uint64_t value);
void write_int(std::string& out, std::int64_t value);
// Shortest round-trip digits; NaN and the infinities are null.
void write_float(std::string& out, double value);
void write_float(std::string& out, float value);
void write_bool(std::string& out, bool value);
void write_null(std::string& out);

// Pretty layout with a two-space indent: members start on their own line, the closing bracket
// goes on a line of its own at the container's indent, an empty container is "{}" or "[]".
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts a member of the open object; its value follows through one of the value calls.
  void key(std::string_view name);
  void string(std::string_view text);
  void uint(std::uint64_t value);
  void float64(double value);
  void boolean(bool value);
  void null();

  void optional_string(const std::optional<std::string>& v) { v ? string(*v) : null(); }
  void optional_uint(const std::optional<std::uint64_t>& v) { v ? uint(*v) : null(); }
  void optional_float64(const std::optional<double>& v) { v ? float64(*v) : null(); }
  void optional_bool(const std::optional<bool>& v) { v ? boolean(*v) : null(); }
  void string_list(const std::vector<std::string>& items);
  void optional_string_list(const std::optional<std::vector<std::string>>& v) {
    v ? string_list(*v) : null();
  }

 private:
  void open(char bracket);
  void close(char bracket);
  // Before an array element or an object key: separator, line feed, indent.
  void next_item();
  // Before a value: array elements need their own line, member values follow their key.
  void before_value();
  void indent(std::size_t level);

  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::string& out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace zorvi::server::json
