#pragma once
// Files and folders that only the server's own user may read: logs hold users' text and audio.
// The modes are set explicitly after creation, so the process umask does not change them.

#include <filesystem>
#include <string_view>

namespace zorvi {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// ::open with O_CREAT and O_CLOEXEC added, the file left at mode 0600; -1 with errno set on
// failure.
int open_private(const std::filesystem::path& path, int flags);

// Creates `dir` and its missing parents, each new one at mode 0700. Throws `Error`.
void create_private_directories(const std::filesystem::path& dir);

// Writes `bytes` to `path` (replaced if present) at mode 0600. Throws `Error`.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zorvi
