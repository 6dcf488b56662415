#include "server/config/resolve.h"

#include <cstdlib>
#include <vector>

#include "base/error.h"
#include "server/config/hub_client.h"
#include "server/protocol/utf8.h"

namespace zorvi::server {
namespace {

bool starts_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool continues_name(char c) {
  return starts_name(c) || (c >= '0' && c <= '9');
}

// Empty parts are kept, so "a//b" gives "a", "", "b", and empty input gives one empty part.
std::vector<std::string> split_parts(std::string_view rest) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    parts.emplace_back(
        rest.substr(start, slash == std::string_view::npos ? rest.size() - start : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string resolve_hub_reference(std::string_view value) {
  auto parts = split_parts(value.substr(5));
  if (parts.size() < 3) throw Error("unexpected format for hf path " + std::string(value));
  std::string repo_id = parts[0] + "/" + parts[1];
  std::string file = parts[2];
  for (size_t i = 3; i < parts.size(); ++i) file += "/" + parts[i];
  return utf8_lossy(HubClient::from_env().get(repo_id, file));
}

}  // namespace

std::string expand_env_references(std::string_view value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    // A "$" that no name follows stays as text, as in "$5" or a trailing "$". For "$HOME/x", `end`
    // stops at 5, the name is "HOME", and scanning resumes at the slash.
    if (value[i] == '$' && i + 1 < value.size() && starts_name(value[i + 1])) {
      size_t end = i + 2;
      while (end < value.size() && continues_name(value[end])) ++end;
      std::string name(value.substr(i + 1, end - i - 1));
      // A variable whose bytes are not valid UTF-8 counts as unset.
      if (const char* env = std::getenv(name.c_str()); env && is_valid_utf8(env)) out += env;
      i = end;
    } else {
      out += value[i++];
    }
  }
  return out;
}

std::string resolve_config_string(std::string_view value) {
  if (value.starts_with("hf://")) return resolve_hub_reference(value);
  return expand_env_references(value);
}

void resolve_config_value(TomlValue& value) {
  if (auto* s = std::get_if<std::string>(&value.value)) {
    *s = resolve_config_string(*s);
  } else if (auto* a = std::get_if<TomlArray>(&value.value)) {
    for (auto& element : *a) resolve_config_value(element);
  } else if (auto* t = std::get_if<TomlTable>(&value.value)) {
    resolve_config_table(*t);
  }
}

void resolve_config_table(TomlTable& table) {
  for (auto& [key, value] : table) resolve_config_value(value);
}

}  // namespace zorvi::server
