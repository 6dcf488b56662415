// Compact JSON replies of the fixed routes: build information and the module list.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "server/protocol/json_writer.h"

namespace zorvi::server {

// The ten build-time texts, in the order of the JSON object. The HTTP front fills it.
struct BuildInfo {
  std::string build_timestamp;
  std::string build_date;
  std::string git_branch;
  std::string git_timestamp;
  std::string git_date;
  std::string git_hash;
  std::string git_describe;
  std::string compiler_host_triple;
  std::string compiler_version;
  std::string target_triple;
};

// The fields of BuildInfo with their names, in field order: the one table every writer walks.
struct BuildInfoField {
  const char* name;
  std::string BuildInfo::*value;
};
inline constexpr BuildInfoField kBuildInfoFields[] = {
    {"build_timestamp", &BuildInfo::build_timestamp},
    {"build_date", &BuildInfo::build_date},
    {"git_branch", &BuildInfo::git_branch},
    {"git_timestamp", &BuildInfo::git_timestamp},
    {"git_date", &BuildInfo::git_date},
    {"git_hash", &BuildInfo::git_hash},
    {"git_describe", &BuildInfo::git_describe},
    {"compiler_host_triple", &BuildInfo::compiler_host_triple},
    {"compiler_version", &BuildInfo::compiler_version},
    {"target_triple", &BuildInfo::target_triple},
};

// One compact object, members in field order, all strings.
std::string write_build_info_json(const BuildInfo& info);

// One compact array of objects; each object holds its map's text pairs in the map's own
// iteration order. `Modules` is any range of maps (or vectors of pairs) from text to text.
template <class Modules>
std::string write_modules_info_json(const Modules& modules) {
  std::string out = "[";
  bool first_module = true;
  for (const auto& module : modules) {
    if (!first_module) out.push_back(',');
    first_module = false;
    out.push_back('{');
    bool first_member = true;
    for (const auto& [key, value] : module) {
      if (!first_member) out.push_back(',');
      first_member = false;
      json::write_string(out, std::string_view(key));
      out.push_back(':');
      json::write_string(out, std::string_view(value));
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace zorvi::server
