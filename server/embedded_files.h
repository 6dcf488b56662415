// Files carried inside the program: the built-in Python scripts and their lock file.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zorvi::server {

// The names a built-in file may have; only these are ever looked up.
inline constexpr std::string_view kBuiltinFileNames[] = {"tts.py", "uv.lock", "voice.py",
                                                         "batched_asr.py"};

// The bytes of the built-in file with exactly this name, or nothing when the name is not one
// of the built-in names or the file was not present in scripts/ at build time.
std::optional<std::string_view> builtin_file(std::string_view name);

namespace detail {
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace detail

}  // namespace zorvi::server
