// parse_config_toml: the TOML parse and the mapping onto `Config`, with every refusal set in
// the positional frame.

#include <optional>

#include "base/error.h"
#include "server/config/config.h"
#include "server/config/duplicate_key.h"
#include "server/config/error_frame.h"
#include "server/config/record_readers.h"

namespace zorvi::server {

Config parse_config_toml(std::string_view text) {
  using namespace config_reading;
  std::optional<toml::table> document;
  try {
    // Constructed in place: assignment would drop the table's source region.
    document.emplace(toml::parse(text));
  } catch (const toml::parse_error& e) {
    if (auto duplicate = find_duplicate_key(text, e)) {
      throw Error(frame_error(text, duplicate->span, duplicate->message));
    }
    throw Error(frame_error(text, span_of(e.source()), e.description()));
  }
  try {
    return read_config(Value(*document, true));
  } catch (const ReadError& e) {
    throw Error(frame_error(text, e.span(), e.message(), e.withholds_source()));
  }
}

}  // namespace zorvi::server
