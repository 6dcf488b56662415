#include "server/http/websocket.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.h"
#include "server/http/websocket_accept.h"

namespace zorvi::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WebSocketSession::Impl {
  websocket::stream<beast::tcp_stream> ws;
  asio::ip::tcp::endpoint peer;
  beast::flat_buffer read_buffer;
};

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

Error failure(std::string_view what, const beast::error_code& ec) {
  return Error("websocket " + std::string(what) + " failed: " + ec.message());
}
}  // namespace

WebSocketSession::WebSocketSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketSession::~WebSocketSession() = default;

asio::any_io_executor WebSocketSession::get_executor() const {
  return impl_->ws.get_executor();
}

const asio::ip::tcp::endpoint& WebSocketSession::peer() const {
  return impl_->peer;
}

asio::awaitable<std::optional<WebSocketSession::Message>> WebSocketSession::read() {
  impl_->read_buffer.clear();
  auto [ec, n] = co_await impl_->ws.async_read(impl_->read_buffer, kNoThrow);
  if (ec == websocket::error::closed) co_return std::nullopt;
  if (ec) throw failure("read", ec);
  Message m;
  m.binary = impl_->ws.got_binary();
  m.data = beast::buffers_to_string(impl_->read_buffer.data());
  co_return m;
}

asio::awaitable<void> WebSocketSession::send_binary(std::string_view bytes) {
  impl_->ws.binary(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  if (ec) throw failure("write", ec);
}

asio::awaitable<void> WebSocketSession::send_text(std::string_view text) {
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), kNoThrow);
  if (ec) throw failure("write", ec);
}

asio::awaitable<void> WebSocketSession::ping(std::string_view payload) {
  payload = payload.substr(0, websocket::ping_data::static_capacity);
  websocket::ping_data data(payload.data(), payload.size());
  auto [ec] = co_await impl_->ws.async_ping(data, kNoThrow);
  if (ec) throw failure("ping", ec);
}

asio::awaitable<void> WebSocketSession::close() {
  return close(websocket::close_code::normal, {});
}

asio::awaitable<void> WebSocketSession::close(std::uint16_t code, std::string_view reason) {
  if (!impl_->ws.is_open()) co_return;
  websocket::close_reason why(code);
  why.reason.assign(reason.data(),
                    std::min(reason.size(), websocket::reason_string::static_capacity));
  auto [ec] = co_await impl_->ws.async_close(why, kNoThrow);
  if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted &&
      ec != beast::errc::not_connected) {
    throw failure("close", ec);
  }
}

asio::awaitable<void> WebSocketSession::drop() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(impl_->ws).close();
  co_return;
}

asio::awaitable<std::shared_ptr<WebSocketSession>> accept_websocket(
    beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
    const HttpResponse& reply, asio::ip::tcp::endpoint peer) {
  stream.expires_never();
  auto impl = std::make_unique<WebSocketSession::Impl>(
      WebSocketSession::Impl{websocket::stream<beast::tcp_stream>(std::move(stream)), peer, {}});
  // Only the handshake is timed; idle limits and keep-alive pings belong to each service.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  impl->ws.set_option(timeouts);
  std::vector<std::pair<std::string, std::string>> extra = reply.headers.all();
  impl->ws.set_option(
      websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
        for (const auto& [name, value] : extra) res.set(name, value);
      }));
  auto [ec] = co_await impl->ws.async_accept(request, kNoThrow);
  if (ec) throw failure("accept", ec);
  co_return std::make_shared<WebSocketSession>(std::move(impl));
}

}  // namespace zorvi::server
