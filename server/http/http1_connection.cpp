// HTTP/1.1 on Beast. With websocket.cpp, the one file that includes all of Beast's HTTP.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "server/http/connection.h"
#include "server/runtime/select.h"
#include "server/http/websocket_accept.h"
#include "server/runtime/runtime.h"

namespace zorvi::server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFileChunk = 65536;
// One sendfile call moves at most this much, so one large file does not hold the thread.
constexpr std::uint64_t kSendfileMax = 1 << 20;

HttpRequest to_request(const http::request_parser<http::string_body>& parser,
                       const asio::ip::tcp::endpoint& peer) {
  const auto& header = parser.get();
  HttpRequest r;
  r.method = std::string(header.method_string());
  r.target = std::string(header.target());
  r.version = header.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : header) r.headers.add(field.name_string(), field.value());
  r.peer = peer;
  split_target(r);
  return r;
}

// Sends `size` bytes of `fd` from its start straight from the file to the socket, waiting
// whenever the socket's buffer is full.
asio::awaitable<beast::error_code> send_file(asio::ip::tcp::socket& socket, int fd,
                                             std::uint64_t size) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
    const ssize_t n =
        ::sendfile(socket.native_handle(), fd, &offset,
                   static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileMax)));
    if (n > 0) continue;
    // A file that shrank under us cannot fill the declared length: end the connection.
    if (n == 0) co_return beast::error_code(beast::errc::io_error, beast::generic_category());
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return beast::error_code(errno, beast::system_category());
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, kNoThrow);
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

// Writes the reply. A body in memory leaves with the status line and headers in one gathered
// write; a file follows its header through sendfile, the header held back (MSG_MORE) to share
// the file's first segment.
// A streamed body: HTTP/1.1 chunks, each written as it comes, then the last chunk; an aborted
// body gets no last chunk and its connection is closed. HTTP/1.0 has no chunks: the bytes as
// they are, the end being the connection's.
asio::awaitable<beast::error_code> write_streamed(beast::tcp_stream& stream,
                                                  const HttpResponse& response, bool keep_alive,
                                                  unsigned version) {
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers.all()) head.insert(name, value);
  const bool chunked = version >= 11;
  if (chunked) head.chunked(true);
  head.keep_alive(chunked && keep_alive);
  const std::string header =
      beast::buffers_to_string(http::fields::writer(head.base(), version, head.result_int()).get());
  auto& socket = stream.socket();
  auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(header), kNoThrow);
  if (hec) co_return hec;
  StreamedBody& body = *response.stream;
  for (;;) {
    std::optional<std::string> chunk = co_await body.chunks.recv();
    if (!chunk) break;
    if (chunk->empty()) continue;  // an empty chunk would end the body
    char size[24];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", chunk->size());
    const std::array<asio::const_buffer, 3> parts{
        asio::buffer(size, chunked ? static_cast<std::size_t>(length) : 0), asio::buffer(*chunk),
        asio::buffer("\r\n", chunked ? 2 : 0)};
    auto [ec, n] = co_await asio::async_write(socket, parts, kNoThrow);
    if (ec) co_return ec;
  }
  if (body.was_aborted() || !chunked) {
    co_return beast::error_code(beast::errc::connection_aborted, beast::generic_category());
  }
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), kNoThrow);
  co_return ec;
}

asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream,
                                                  const HttpResponse& response, bool keep_alive,
                                                  unsigned version) {
  if (response.stream && !response.omit_body) {
    co_return co_await write_streamed(stream, response, keep_alive, version);
  }
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers.all()) head.insert(name, value);
  head.content_length(response.body_size());
  head.keep_alive(keep_alive);
  const std::string header =
      beast::buffers_to_string(http::fields::writer(head.base(), version, head.result_int()).get());
  auto& socket = stream.socket();

  const bool file_body = response.file && !response.omit_body && response.file->size > 0;
  if (!file_body) {
    const std::array<asio::const_buffer, 2> both{
        asio::buffer(header),
        response.omit_body || response.file ? asio::const_buffer() : asio::buffer(response.body)};
    auto [ec, n] = co_await asio::async_write(socket, both, kNoThrow);
    co_return ec;
  }

  std::shared_ptr<const OpenFile> file = response.file->open;
  if (!file) {
    const int fd = ::open(response.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return beast::error_code(beast::errc::io_error, beast::generic_category());
    file = std::make_shared<OpenFile>(fd);
  }
  beast::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  std::size_t sent = 0;
  const ssize_t n =
      ::send(socket.native_handle(), header.data(), header.size(), MSG_MORE | MSG_NOSIGNAL);
  if (n > 0) {
    sent = static_cast<std::size_t>(n);
  } else if (errno != EAGAIN && errno != EINTR) {
    co_return beast::error_code(errno, beast::system_category());
  }
  if (sent < header.size()) {
    auto [wec, wn] = co_await asio::async_write(
        socket, asio::buffer(header.data() + sent, header.size() - sent), kNoThrow);
    if (wec) co_return wec;
  }
  co_return co_await send_file(socket, file->fd(), response.file->size);
}

// After a refusal that leaves the request body unread: stop sending, then read and drop what the
// client still sends for a short while, so it sees the reply instead of a reset connection.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  constexpr std::size_t kMaxDiscard = 32 * 1024 * 1024;
  constexpr auto kLingerTimeout = std::chrono::seconds(2);
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTimeout);
  std::vector<char> sink(kFileChunk);
  std::size_t discarded = 0;
  while (discarded < kMaxDiscard) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) break;
    discarded += n;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> dispatch_into(const RouteMatch& match, HttpRequest& request,
                                    HttpResponse& response) {
  response = co_await run_route(match, request);
}

// While the handler runs, marks its client gone when the peer closes or resets the connection.
// Bytes that arrive instead (a pipelined request) end the watch and stay unread. Returns only
// when cancelled.
asio::awaitable<void> watch_peer(asio::ip::tcp::socket& socket, ClientPresence client) {
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, kNoThrow);
  if (ec == asio::error::operation_aborted) co_return;
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    client.mark_gone();
  }
  co_await sleep_for(std::chrono::hours(24 * 365));
}

// Runs the handler; a request without pipelined bytes behind it has its peer watched meanwhile.
asio::awaitable<HttpResponse> dispatch_watching(beast::tcp_stream& stream,
                                                const beast::flat_buffer& buffer,
                                                const RouteMatch& match, HttpRequest& request) {
  if (match.quick || request.websocket_upgrade || buffer.size() > 0)
    co_return co_await run_route(match, request);
  HttpResponse response;
  std::vector<asio::awaitable<void>> operations;
  operations.push_back(dispatch_into(match, request, response));
  operations.push_back(watch_peer(stream.socket(), request.client));
  const FirstDone done = co_await first_of(std::move(operations));
  if (done.error) std::rethrow_exception(done.error);
  co_return response;
}

// Sends a refusal for a request whose body is not read, then closes.
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, const HttpResponse& reply,
                                       unsigned version) {
  auto ec = co_await write_response(stream, reply, false, version);
  if (!ec) co_await linger_close(stream);
}

asio::awaitable<void> upgrade(beast::tcp_stream stream, http::request<http::string_body> request,
                              HttpResponse response, asio::ip::tcp::endpoint peer) {
  auto session = co_await accept_websocket(std::move(stream), std::move(request), response, peer);
  co_await response.websocket(std::move(session));
}

// A WebSocket session lives long and its routine may compute: on the runtime, the connection
// moves from its loop to a strand of the workers for it.
asio::awaitable<void> upgrade_on_workers(beast::tcp_stream stream,
                                         http::request<http::string_body> request,
                                         HttpResponse response, asio::ip::tcp::endpoint peer) {
  Runtime* runtime = Runtime::find_current();
  if (runtime == nullptr) {
    co_await upgrade(std::move(stream), std::move(request), std::move(response), peer);
    co_return;
  }
  auto& socket = stream.socket();
  beast::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) co_return;
  const int fd = socket.release(ec);
  if (ec) co_return;
  auto strand = asio::make_strand(runtime->executor());
  asio::ip::tcp::socket moved(strand);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  co_await asio::co_spawn(
      strand,
      upgrade(beast::tcp_stream(std::move(moved)), std::move(request), std::move(response), peer),
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string initial,
                                  std::shared_ptr<const Router> router) {
  beast::error_code peer_ec;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  {
    auto space = buffer.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial));
    buffer.commit(initial.size());
  }

  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The limit depends on the route, known only once the header is in.
    parser.body_limit(boost::none);
    stream.expires_after(kRequestReadTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    stream.expires_never();
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == beast::error::timeout) {
      co_return;
    }
    if (ec) {
      HttpResponse bad = HttpResponse::text(ec == http::error::header_limit ? 431 : 400,
                                            "Bad Request: " + ec.message());
      co_await refuse_and_close(stream, bad, 11);
      co_return;
    }

    HttpRequest request = to_request(parser, peer);
    const unsigned version = parser.get().version();
    const RouteMatch match = router->find(request.method, request.path);

    // A body over the limit is refused by the routes that read bodies, before any of it is read
    // when its length is declared. Other routes answer without it and then close, since the
    // rest of the connection's bytes cannot be told apart from it.
    bool body_unread = false;
    const auto declared = parser.content_length();
    if (declared && *declared > match.body_limit) {
      if (match.reads_body) {
        // Built before the co_await: g++ 12 mishandles temporaries of a conditional inside one.
        const HttpResponse refusal = match.refuse_declared_length
                                         ? declared_length_too_large_reply()
                                         : body_too_large_reply();
        co_await refuse_and_close(stream, refusal, version);
        co_return;
      }
      body_unread = true;
    } else if (!parser.is_done()) {
      if (auto expect = request.headers.get("expect");
          expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [cec, cn] = co_await http::async_write(stream, cont, kNoThrow);
        if (cec) co_return;
      }
      parser.body_limit(match.body_limit);
      // Read piece by piece, each with its own deadline: a slow but live upload goes on, a
      // stalled one ends.
      beast::error_code bec;
      while (!bec && !parser.is_done()) {
        stream.expires_after(kRequestReadTimeout);
        auto [piece_ec, piece_n] = co_await http::async_read_some(stream, buffer, parser, kNoThrow);
        bec = piece_ec;
      }
      stream.expires_never();
      if (bec == http::error::body_limit && match.reads_body) {
        const HttpResponse refusal = body_too_large_reply();
        co_await refuse_and_close(stream, refusal, version);
        co_return;
      }
      if (bec == http::error::body_limit) {
        body_unread = true;
      } else if (bec) {
        co_return;
      }
    }

    auto beast_request = parser.release();
    if (!body_unread) request.body = std::move(beast_request.body());
    request.websocket_upgrade = beast::websocket::is_upgrade(beast_request);
    const bool keep_alive = beast_request.keep_alive();

    HttpResponse response = co_await dispatch_watching(stream, buffer, match, request);
    if (response.websocket && request.websocket_upgrade) {
      beast_request.body().clear();
      co_await upgrade_on_workers(std::move(stream), std::move(beast_request), std::move(response),
                                  peer);
      co_return;
    }
    if (response.websocket) {
      response = HttpResponse::text(400, "Connection header did not include 'upgrade'");
    }
    const bool again = keep_alive && !body_unread;
    auto wec = co_await write_response(stream, response, again, version);
    if (!wec && body_unread) {
      co_await linger_close(stream);
      co_return;
    }
    if (wec || !again) {
      beast::error_code ignored;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace zorvi::server
