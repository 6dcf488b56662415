// The static-file fallback: files below one root directory, by request path.
#pragma once

#include <filesystem>
#include <string_view>

#include "server/http/message.h"

namespace zorvi::server {

// Serves `request` from the files below `root`: GET and HEAD only (405 otherwise), a directory
// path ending in "/" serves its "index.html", a directory path without it is redirected to the
// path with "/" appended, anything else that names no regular file below `root` is 404. A path
// that would leave `root` (a ".." segment, a NUL or backslash, a symbolic link pointing outside)
// is 404 as well.
HttpResponse serve_static(const std::filesystem::path& root, const HttpRequest& request);

// The content type for a file name, by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

// The handler form of serve_static, rooted at "." joined with `static_dir`.
Handler static_files_handler(std::filesystem::path static_dir);

}  // namespace zorvi::server
