/*
 * Finds a model file in the local cache or fetches it over HTTP, and hands back its path on disk.
 * HubClient::get checks the name, reads the commit in refs/main and looks for the file in that
 * commit's snapshot; only on a miss does download run. A download goes to a temporary file in
 * blobs, with redirects followed one by one while Transfer collects headers and body. Then the
 * blob, the snapshot link and refs/main are put in place in that order, so each name appears only
 * after what it points to.
 */
#include "server/config/hub_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "base/error.h"

namespace zorvi::server {
namespace fs = std::filesystem;
namespace {

// The first request is hop 0, so up to 11 requests are made: 10 redirects are followed and an
// eleventh fails.
constexpr int kMaxRedirects = 10;

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::string trim(std::string text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
  // The reverse search stops at the last non-space character and base() points just past it, so
  // only the tail goes. Text of blanks alone is already empty here.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), space).base(), text.end());
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Empty text is not hexadecimal, so a missing ref or header is turned down by the same test as a
// malformed one.
bool is_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Keeps empty pieces: "a//b" gives "a", "", "b", and empty text gives one empty piece.
// check_file_name needs this to notice doubled, leading and trailing slashes.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.emplace_back(
        text.substr(start, at == std::string_view::npos ? text.size() - start : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A file name becomes a path below the cache: every piece must name a plain entry.
void check_file_name(const std::string& repo_id, const std::string& file) {
  // A zero byte would end the path early once it is passed on as a C string.
  bool bad = file.find('\0') != std::string::npos || repo_id.find('\0') != std::string::npos;
  // A leading slash yields an empty first piece, so absolute names are refused too; joining one
  // with fs::path would drop the cache directory.
  for (const auto& piece : split(file, '/'))
    bad = bad || piece.empty() || piece == "." || piece == "..";
  if (bad) {
    throw Error("invalid file name \"" + file + "\" in model repository " + repo_id +
                ": empty, \".\" and \"..\" path pieces are not allowed");
  }
}

// Percent-encodes everything but unreserved characters and, when `keep_slash`, "/".
std::string url_encode(std::string_view text, bool keep_slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: a space, 0x20, becomes %20.
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Empty when the URL cannot be parsed or lacks a part; download then sends no token.
std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // Fills in the scheme's own port when the URL names none, so an https URL without a port equals
  // the same one with :443.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{lower(*scheme), lower(*host), *port};
}

// What one response said about the file, read from its headers.
struct Response {
  long status = 0;
  std::string commit;       // X-Repo-Commit
  std::string linked_etag;  // X-Linked-Etag: the content hash of a file stored apart
  std::string etag;
};

// Reaches both callbacks through curl's user pointer. `out` is borrowed: TempFile owns the file.
struct Transfer {
  Response response;
  std::FILE* out = nullptr;
  bool write_failed = false;
};

// curl calls this for each header line, status lines included. Returning less than size * count
// would abort the transfer, so lines of no interest are reported as consumed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A status line starts a new response; dropping the old one keeps headers of two hops from
    // mixing.
    transfer->response = Response{};
    std::istringstream status(line);
    std::string version;
    status >> version >> transfer->response.status;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = lower(trim(line.substr(0, colon)));
  std::string value = trim(line.substr(colon + 1));
  if (name == "x-repo-commit") transfer->response.commit = value;
  if (name == "x-linked-etag") transfer->response.linked_etag = value;
  if (name == "etag") transfer->response.etag = value;
  return size * count;
}

// Relies on the status that on_header has stored before the body arrives. Only a 2xx body is
// written, so a redirect page never ends up in front of the model data.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const long status = transfer->response.status;
  if (status < 200 || status >= 300) return size * count;  // body of a redirect or an error
  if (std::fwrite(data, 1, size * count, transfer->out) != size * count) {
    // Returning 0 makes curl stop with an error; the flag lets download name the file as the
    // cause.
    transfer->write_failed = true;
    return 0;
  }
  return size * count;
}

// "W/\"abc\"" -> "abc"
std::string bare_etag(std::string etag) {
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// The process id keeps two processes from sharing a temporary name, and a rename within one
// directory replaces `path` in a single step.
void write_file_atomically(const fs::path& path, const std::string& content) {
  fs::path temp = path;
  temp += ".incomplete-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw Error("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

// A missing or empty file gives empty text, which get takes as nothing cached.
std::string read_ref(const fs::path& path) {
  std::ifstream in(path);
  std::string commit;
  if (in) std::getline(in, commit);
  return trim(commit);
}

// Removes the temporary download unless it was handed over.
struct TempFile {
  std::string path;
  std::FILE* file = nullptr;
  ~TempFile() {
    if (file) std::fclose(file);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

HubClient HubClient::from_env() {
  // With XDG_CACHE_HOME unset and HOME=/home/a this is /home/a/.cache/huggingface; HF_HOME, when
  // set, replaces the whole of it.
  std::string cache_root =
      env_or("XDG_CACHE_HOME", env_or("HOME", ".") + "/.cache") + "/huggingface";
  std::string home = env_or("HF_HOME", cache_root);
  std::string token;
  std::ifstream token_file(home + "/token");
  if (token_file) {
    std::stringstream content;
    content << token_file.rdbuf();
    token = trim(content.str());
  }
  return HubClient(home + "/hub", env_or("HF_ENDPOINT", "https://huggingface.co"), token);
}

HubClient::HubClient(std::string cache_dir, std::string endpoint, std::string token)
    : cache_dir_(std::move(cache_dir)), endpoint_(std::move(endpoint)), token_(std::move(token)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// A cached file is returned without asking whether main has moved on. A miss may move refs/main to
// a newer commit; files cached under the old one then miss as well and are fetched when next asked
// for.
std::string HubClient::get(const std::string& repo_id, const std::string& file) const {
  check_file_name(repo_id, file);
  std::string folder = "models--" + repo_id;
  // "owner/name" becomes "models--owner--name"; the search resumes past the two dashes just
  // written.
  for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 2)) {
    folder.replace(at, 1, "--");
  }
  fs::path repo_dir = fs::path(cache_dir_) / folder;
  std::string commit = read_ref(repo_dir / "refs" / "main");
  if (is_hex(commit)) {
    fs::path cached = repo_dir / "snapshots" / commit / file;
    std::error_code ec;
    // The test follows the link, so a snapshot link whose blob is gone counts as a miss.
    if (fs::is_regular_file(cached, ec)) return cached.string();
  }
  return download(repo_dir.string(), repo_id, file);
}

std::string HubClient::download(const std::string& repo_dir_text, const std::string& repo_id,
                                const std::string& file) const {
  const fs::path repo_dir(repo_dir_text);
  const std::string what = file + " from model repository " + repo_id;
  auto fail = [&](const std::string& why) -> Error {
    return Error("cannot fetch " + what + ": " + why);
  };

  std::error_code ec;
  fs::create_directories(repo_dir / "blobs", ec);
  if (ec) throw fail("cannot create " + (repo_dir / "blobs").string() + ": " + ec.message());

  TempFile temp;
  // Placed in blobs itself so that the later rename stays within one file system. mkstemps writes
  // the chosen characters over XXXXXX in `pattern`.
  std::string pattern = (repo_dir / "blobs" / "download-XXXXXX.incomplete").string();
  int fd = ::mkstemps(pattern.data(), static_cast<int>(std::string_view(".incomplete").size()));
  if (fd < 0) throw fail("cannot create a temporary file in " + (repo_dir / "blobs").string());
  temp.path = pattern;
  temp.file = ::fdopen(fd, "wb");
  if (!temp.file) {
    ::close(fd);
    throw fail("cannot open a temporary file");
  }

  const auto home = origin_of(endpoint_);
  std::string url =
      endpoint_ + "/" + url_encode(repo_id, true) + "/resolve/main/" + url_encode(file, true);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw fail("cannot start an HTTP client");

  Transfer transfer;
  transfer.out = temp.file;
  Response hub;  // the last response of the hub itself, which names commit and content hash
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects) throw fail("too many redirects");
    // Clears the options of the previous hop, the Authorization header among them, but keeps the
    // handle's open connections.
    curl_easy_reset(curl.get());
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled server ends the download instead of hanging start-up.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "zorvi-server");
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    // Redirects are followed here, one by one, so that the token goes to the configured
    // endpoint only and never to a storage host the hub redirects to.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // curl keeps only a pointer to this list, so it has to live until the transfer is done.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    if (!token_.empty() && home && origin_of(url) == home) {
      std::string auth = "Authorization: Bearer " + token_;
      headers.reset(curl_slist_append(nullptr, auth.c_str()));
      curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    }
    CURLcode code = curl_easy_perform(curl.get());
    if (transfer.write_failed) throw fail("cannot write " + temp.path);
    if (code != CURLE_OK) throw fail(error_text[0] ? error_text : curl_easy_strerror(code));

    const Response& response = transfer.response;
    // A response without a commit header leaves `hub` alone. Otherwise the hashes sent along with
    // the hub's redirect would be lost once a storage host answers.
    if (!response.commit.empty()) hub = response;
    if (response.status >= 300 && response.status < 400) {
      char* next = nullptr;
      curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &next);
      if (!next) throw fail("redirect without a location");
      url = next;
      continue;
    }
    if (response.status < 200 || response.status >= 300) {
      throw fail("HTTP status " + std::to_string(response.status));
    }
    break;
  }

  // get does not check content, so the data is forced to disk before the blob receives its final
  // name.
  if (std::fflush(temp.file) != 0 || ::fsync(::fileno(temp.file)) != 0)
    throw fail("cannot write " + temp.path);
  std::fclose(temp.file);
  // Keeps ~TempFile from closing the file a second time.
  temp.file = nullptr;

  // Both become path pieces: only plain hexadecimal hashes are taken.
  const std::string commit = hub.commit;
  // The linked hash wins when both are sent. W/"ab12" becomes ab12; quotes left on would fail the
  // hexadecimal test.
  const std::string etag = bare_etag(hub.linked_etag.empty() ? hub.etag : hub.linked_etag);
  if (!is_hex(commit)) throw fail("the hub sent no commit hash, or one that is not hexadecimal");
  if (!is_hex(etag)) throw fail("the hub sent no content hash, or one that is not hexadecimal");

  const fs::path blob = repo_dir / "blobs" / etag;
  fs::rename(temp.path, blob, ec);
  if (ec) throw fail("cannot store " + blob.string() + ": " + ec.message());
  temp.path.clear();

  const fs::path snapshot = repo_dir / "snapshots" / commit / file;
  fs::create_directories(snapshot.parent_path(), ec);
  if (ec) throw fail("cannot create " + snapshot.parent_path().string() + ": " + ec.message());
  std::string target;
  // The link stands two levels below the repository directory, plus one for each slash in the
  // name: "model.bin" gives ../../blobs/{etag}, "a/model.bin" gives ../../../blobs/{etag}.
  for (size_t i = 0, depth = 2 + std::count(file.begin(), file.end(), '/'); i < depth; ++i)
    target += "../";
  target += "blobs/" + etag;
  // Made under a name of its own, then renamed over the snapshot entry: another process that
  // fetches the same file at the same time never meets a half-made link.
  fs::path link = snapshot;
  link += ".incomplete-" + std::to_string(::getpid());
  // Clears a link left by an earlier process with the same id, as create_symlink fails on an
  // existing name.
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  if (!ec) fs::rename(link, snapshot, ec);
  if (ec) throw fail("cannot link " + snapshot.string() + ": " + ec.message());

  fs::create_directories(repo_dir / "refs", ec);
  try {
    // Written last, so that refs/main names this commit only once its snapshot holds the file.
    write_file_atomically(repo_dir / "refs" / "main", commit);
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  return snapshot.string();
}

}  // namespace zorvi::server
