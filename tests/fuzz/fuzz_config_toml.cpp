// Any text ends in a configuration or a zorvi::Error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "server/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    zorvi::server::parse_config_toml(text);
  } catch (const zorvi::Error&) {
  }
  return 0;
}
