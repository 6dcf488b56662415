// Requests and responses as the route handlers see them, the same for HTTP/1.1 and HTTP/2.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/client_presence.h"
#include "server/runtime/channel.h"

namespace zorvi::server {

namespace asio = boost::asio;

class WebSocketSession;

// Header fields in arrival order; names are kept in lower case, so lookups ignore case.
class Headers {
 public:
  void add(std::string_view name, std::string_view value);
  // The first value of `name`, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;                // upper case as sent, e.g. "GET"
  std::string target;                // path with its query, as sent
  std::string path;                  // the target before '?', still percent-encoded
  std::optional<std::string> query;  // the text after '?', when there is one
  std::string version;               // "HTTP/1.1", "HTTP/2.0"
  Headers headers;
  std::string body;
  asio::ip::tcp::endpoint peer;
  // True for an HTTP/1.1 GET carrying a WebSocket upgrade.
  bool websocket_upgrade = false;
  // Marked gone by the connection when the client leaves before the reply.
  ClientPresence client;
};

// Runs on the upgraded connection; it owns the session for as long as it runs.
using WebSocketRoutine = std::function<asio::awaitable<void>(std::shared_ptr<WebSocketSession>)>;

// A descriptor of a file opened to answer a request, closed with its last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A file served from disk. When `open` is set, its bytes are sent from that descriptor (the
// file whose size was declared); otherwise `path` is opened when the body is written.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::shared_ptr<const OpenFile> open;
};

// A body sent while it is made: each chunk as it comes, in order, until every sender of the
// channel is gone (HTTP/1.1 chunked, HTTP/2 DATA frames). A maker that cannot finish it sets
// `aborted` before letting go: the client then sees the body cut short (no last chunk, the
// connection closed; on HTTP/2 the stream reset), never a whole one.
struct StreamedBody {
  Receiver<std::string> chunks;
  std::shared_ptr<const std::atomic<bool>> aborted;

  bool was_aborted() const { return aborted && aborted->load(); }
};

struct HttpResponse {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of `body`
  // When set, sent instead of `body`, with no declared length.
  std::shared_ptr<StreamedBody> stream;
  WebSocketRoutine websocket;  // when set, the request is upgraded and this runs
  bool omit_body = false;      // HEAD: headers as for GET, no body bytes

  static HttpResponse text(unsigned status, std::string body);
  static HttpResponse with_type(unsigned status, std::string_view content_type, std::string body);
  static HttpResponse empty(unsigned status);
  // Accepts the WebSocket upgrade and runs `routine` on the upgraded connection.
  static HttpResponse upgrade(WebSocketRoutine routine);
  static HttpResponse streamed(unsigned status, std::string_view content_type, StreamedBody body);

  std::uint64_t body_size() const { return file ? file->size : body.size(); }
};

using Handler = std::function<asio::awaitable<HttpResponse>(HttpRequest&)>;

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view status_reason(unsigned status);

}  // namespace zorvi::server
