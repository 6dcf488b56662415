#include "server/http/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "server/http/query.h"

namespace zorvi::server {
namespace fs = std::filesystem;
namespace {

HttpResponse not_found() {
  return HttpResponse::empty(404);
}

// The decoded path segments, or nothing when one of them may not be used.
std::optional<fs::path> relative_path(std::string_view decoded) {
  fs::path rel;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    const std::size_t slash = decoded.find('/', start);
    const std::string_view segment = decoded.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") return std::nullopt;
    if (segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!segment.empty() && segment != ".") rel /= fs::path(std::string(segment));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return rel;
}

// True when `inner` (canonical) lies at or below `root` (canonical).
bool is_within(const fs::path& root, const fs::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

// The location of the redirect that adds a trailing "/". Leading slashes are folded into one so
// the location can never read as a protocol-relative "//host" reference.
std::string redirect_location(const HttpRequest& request) {
  std::string_view path = request.path;
  std::size_t skip = 0;
  while (skip + 1 < path.size() && path[skip] == '/' && path[skip + 1] == '/') ++skip;
  std::string location(path.substr(skip));
  location += '/';
  if (request.query) location += "?" + *request.query;
  return location;
}

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},       {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"}, {".json", "application/json"},
      {".txt", "text/plain"},        {".xml", "text/xml"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},     {".ico", "image/x-icon"},
      {".wasm", "application/wasm"}, {".wav", "audio/wav"},       {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},         {".opus", "audio/ogg"},      {".flac", "audio/flac"},
      {".webm", "video/webm"},       {".mp4", "video/mp4"},       {".pdf", "application/pdf"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},    {".ttf", "font/ttf"},
      {".map", "application/json"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

namespace {

HttpResponse method_not_allowed() {
  HttpResponse r = HttpResponse::empty(405);
  r.headers.add("allow", "GET,HEAD");
  return r;
}

HttpResponse file_reply(const HttpRequest& request, fs::path path, std::uint64_t size,
                        std::shared_ptr<const OpenFile> open) {
  HttpResponse r;
  r.status = 200;
  r.headers.add("content-type", content_type_for(path));
  r.file = FileBody{std::move(path), size, std::move(open)};
  r.omit_body = request.method == "HEAD";
  return r;
}

HttpResponse add_slash_redirect(const HttpRequest& request) {
  HttpResponse r = HttpResponse::empty(307);
  r.headers.add("location", redirect_location(request));
  return r;
}

// Opens `path` below `dir` (a descriptor, or AT_FDCWD) without following any symbolic link,
// so that what opens lies below the root: -1 with errno ELOOP when a link is in the way, or
// ENOSYS on kernels without openat2. Never blocks: a FIFO opens without a writer.
int open_without_links(int dir, const char* path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// The path through symbolic links: each one followed only while it stays below the root.
HttpResponse serve_resolving_links(const fs::path& canonical_root, fs::path target,
                                   bool wants_directory, const HttpRequest& request) {
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (ec || !fs::exists(status)) return not_found();
  if (fs::is_directory(status)) {
    if (!wants_directory) return add_slash_redirect(request);
    target /= "index.html";
  } else if (wants_directory) {
    return not_found();
  }
  const fs::path resolved = fs::canonical(target, ec);
  if (ec || !is_within(canonical_root, resolved)) return not_found();
  if (!fs::is_regular_file(resolved, ec)) return not_found();
  const std::uintmax_t size = fs::file_size(resolved, ec);
  if (ec) return not_found();
  return file_reply(request, resolved, static_cast<std::uint64_t>(size), nullptr);
}

bool is_missing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// Serves below a root already made canonical. A path without symbolic links is opened once and
// its one fstat gives kind and size; the file then goes out from that descriptor.
HttpResponse serve_below(const fs::path& canonical_root, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return method_not_allowed();
  const std::string decoded = percent_decode(request.path);
  const auto rel = relative_path(decoded);
  if (!rel) return not_found();
  fs::path target = canonical_root / *rel;
  const bool wants_directory = decoded.empty() || decoded.back() == '/';

  const int fd = open_without_links(AT_FDCWD, target.c_str());
  if (fd < 0) {
    if (is_missing(errno)) return not_found();
    return serve_resolving_links(canonical_root, std::move(target), wants_directory, request);
  }
  auto open = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(open->fd(), &st) != 0) return not_found();
  if (S_ISDIR(st.st_mode)) {
    if (!wants_directory) return add_slash_redirect(request);
    const int index = open_without_links(open->fd(), "index.html");
    if (index < 0) {
      if (is_missing(errno)) return not_found();
      return serve_resolving_links(canonical_root, std::move(target), wants_directory, request);
    }
    open = std::make_shared<OpenFile>(index);
    target /= "index.html";
    if (::fstat(open->fd(), &st) != 0) return not_found();
  } else if (wants_directory) {
    return not_found();
  }
  if (!S_ISREG(st.st_mode)) return not_found();
  return file_reply(request, std::move(target), static_cast<std::uint64_t>(st.st_size),
                    std::move(open));
}

}  // namespace

HttpResponse serve_static(const fs::path& root, const HttpRequest& request) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (request.method != "GET" && request.method != "HEAD") return method_not_allowed();
  if (ec) return not_found();
  return serve_below(canonical_root, request);
}

Handler static_files_handler(fs::path static_dir) {
  fs::path root = fs::path(".") / static_dir;
  // Resolved once when it is there already; a root made later is resolved by each request.
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  return [root = std::move(root), canonical_root = std::move(canonical_root)](
             HttpRequest& request) -> asio::awaitable<HttpResponse> {
    co_return canonical_root.empty() ? serve_static(root, request)
                                     : serve_below(canonical_root, request);
  };
}

}  // namespace zorvi::server
