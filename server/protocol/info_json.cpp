#include "server/protocol/info_json.h"

namespace zorvi::server {

std::string write_build_info_json(const BuildInfo& info) {
  const std::pair<std::string_view, const std::string*> members[] = {
      {"build_timestamp", &info.build_timestamp},
      {"build_date", &info.build_date},
      {"git_branch", &info.git_branch},
      {"git_timestamp", &info.git_timestamp},
      {"git_date", &info.git_date},
      {"git_hash", &info.git_hash},
      {"git_describe", &info.git_describe},
      {"compiler_host_triple", &info.compiler_host_triple},
      {"compiler_version", &info.compiler_version},
      {"target_triple", &info.target_triple},
  };
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, key);
    out.push_back(':');
    json::write_string(out, *value);
  }
  out.push_back('}');
  return out;
}

}  // namespace zorvi::server
