// Any header ends in tensor entries that fit the data section, or a zorvi::Error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/safetensors_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte sets the size of the data section the header is checked against.
  const std::uint64_t data_size = std::uint64_t(data[0]) << (data[1] % 40);
  std::string_view header(reinterpret_cast<const char*>(data + 2), size - 2);
  std::map<std::string, std::string> metadata;
  try {
    for (const auto& info : zorvi::parse_safetensors_header(header, data_size, &metadata)) {
      if (info.begin > info.end || info.end > data_size) std::abort();
      std::int64_t count = 1;
      for (auto d : info.shape) {
        if (d < 0) std::abort();
        if (d != 0 && count > INT64_MAX / d) std::abort();
        count *= d;
      }
    }
  } catch (const zorvi::Error&) {
  }
  return 0;
}
