#include "server/build_info.h"

namespace zorvi::server {

BuildInfo make_build_info() {
  const auto* t = detail::kBuildInfoTexts;
  return BuildInfo{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]};
}

namespace {
void append_quoted(std::string& out, const std::string& text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}
}  // namespace

std::string build_info_debug(const BuildInfo& info) {
  const std::pair<const char*, const std::string*> fields[] = {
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
  std::string out = "BuildInfo { ";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    append_quoted(out, *value);
  }
  out += " }";
  return out;
}

}  // namespace zorvi::server
