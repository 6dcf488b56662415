// Building blocks of the records' log forms: `Name { field: value, ... }`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/debug_text.h"
#include "server/protocol/float_format.h"
#include "server/protocol/output_format.h"

namespace zorvi::server::log_text {

inline std::string value(std::uint64_t v) {
  return std::to_string(v);
}
inline std::string value(double v) {
  return debug_float(v);
}
inline std::string value(bool v) {
  return v ? "true" : "false";
}
inline std::string value(OutputFormat v) {
  return std::string(output_format_name(v));
}
inline std::string value(const std::string& v) {
  return debug_quoted(v);
}

inline std::string value(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += debug_quoted(v[i]);
  }
  return s + "]";
}

// The inner type picks the overload, so an optional 5 gives Some(5) and an empty one None.
// Overloads for built-in and std types must be declared above this template to be found.
template <class T>
std::string value(const std::optional<T>& v) {
  return v ? "Some(" + value(*v) + ")" : "None";
}

class Record {
 public:
  explicit Record(std::string_view name) : text_(name) {}

  template <class T>
  Record& field(std::string_view name, const T& v) {
    // The first field opens the brace: a = 1 and b = true on a record R give R { a: 1, b: true }.
    text_ += first_ ? " { " : ", ";
    first_ = false;
    text_ += name;
    text_ += ": ";
    text_ += value(v);
    return *this;
  }

  // Closes the brace on a copy, so more fields can still be added afterwards; a record without
  // fields is just its name.
  std::string str() const { return first_ ? text_ : text_ + " }"; }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace zorvi::server::log_text
