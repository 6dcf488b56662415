/*
 * Writes the build information by walking kBuildInfoFields and reading each text through its
 * member pointer, so a new table row needs no change here.
 */
#include "server/protocol/info_json.h"

namespace zorvi::server {

std::string write_build_info_json(const BuildInfo& info) {
  std::string out = "{";
  bool first = true;
  for (const auto& field : kBuildInfoFields) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, field.name);
    out.push_back(':');
    json::write_string(out, info.*field.value);
  }
  out.push_back('}');
  return out;
}

}  // namespace zorvi::server
