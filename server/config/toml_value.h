#pragma once
// A TOML value held as read: the free-form `py` settings of the Python-hosted modules.
// Tables order their keys by ascending byte order at every depth.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zorvi::server {

// Offset date-time, local date-time, local date or local time, kept in its TOML text form.
struct TomlDateTime {
  std::string text;

  bool operator==(const TomlDateTime&) const = default;
};

struct TomlValue;
using TomlArray = std::vector<TomlValue>;
using TomlTable = std::map<std::string, TomlValue>;

struct TomlValue {
  std::variant<std::string, int64_t, double, bool, TomlDateTime, TomlArray, TomlTable> value;

  bool operator==(const TomlValue&) const = default;
};

}  // namespace zorvi::server
