// HTTP/1.1 on Beast. With websocket.cpp, the one file that includes all of Beast's HTTP.
#include <array>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "server/http/connection.h"
#include "server/http/websocket_accept.h"

namespace zorvi::server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFileChunk = 65536;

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

// Writes status line and headers; the body follows separately so files stream in chunks.
asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream,
                                                  const HttpResponse& response, bool keep_alive,
                                                  unsigned version) {
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers.all()) head.insert(name, value);
  head.content_length(response.body_size());
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer{head};
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kNoThrow);
  if (ec || response.omit_body) co_return ec;

  if (!response.file) {
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(response.body), kNoThrow);
    co_return wec;
  }
  std::ifstream in(response.file->path, std::ios::binary);
  if (!in) co_return beast::error_code(beast::errc::io_error, beast::generic_category());
  std::vector<char> chunk(kFileChunk);
  std::uint64_t left = response.file->size;
  while (left > 0) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, kFileChunk)));
    const auto got = static_cast<std::size_t>(in.gcount());
    // A file that shrank under us cannot fill the declared length: end the connection.
    if (got == 0) co_return beast::error_code(beast::errc::io_error, beast::generic_category());
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk.data(), got), kNoThrow);
    if (wec) co_return wec;
    left -= got;
  }
  co_return beast::error_code{};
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

// Sends a refusal for a request whose body is not read, then closes.
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, const HttpResponse& reply,
                                       unsigned version) {
  auto ec = co_await write_response(stream, reply, false, version);
  if (!ec) co_await linger_close(stream);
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

    HttpResponse response = co_await dispatch(match, request);
    if (response.websocket && request.websocket_upgrade) {
      beast_request.body().clear();
      auto session =
          co_await accept_websocket(std::move(stream), std::move(beast_request), response, peer);
      co_await response.websocket(std::move(session));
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
