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
  std::string out = "BuildInfo { ";
  bool first = true;
  for (const auto& field : kBuildInfoFields) {
    if (!first) out += ", ";
    first = false;
    out += field.name;
    out += ": ";
    append_quoted(out, info.*field.value);
  }
  out += " }";
  return out;
}

}  // namespace zorvi::server
