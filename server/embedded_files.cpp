/*
 * Finds a file's bytes by exact name, first checking the fixed name list, then scanning the
 * embedded table; a miss in either gives nothing.
 */
#include "server/embedded_files.h"

#include <algorithm>

namespace zorvi::server {

std::optional<std::string_view> builtin_file(std::string_view name) {
  if (std::find(std::begin(kBuiltinFileNames), std::end(kBuiltinFileNames), name) ==
      std::end(kBuiltinFileNames)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
    if (detail::kEmbeddedFiles[i].name == name) return detail::kEmbeddedFiles[i].bytes;
  }
  return std::nullopt;
}

}  // namespace zorvi::server
