/*
 * Runs WebSocket connections over Beast. accept_websocket answers the upgrade request and hands
 * the open stream to a session, whose operations spawn their `_here` coroutines on the
 * connection's strand, so the stream, read buffer and size cap need no lock. Beast's errors come
 * back as codes: a close by the peer ends a read quietly, other read failures are thrown as Error.
 * A session must outlive the operations awaited on it.
 */
#include "server/http/websocket.h"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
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
  std::optional<std::size_t> max_message_size;  // the session's own cap, checked as bytes arrive
};

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

Error failure(std::string_view what, const beast::error_code& ec) {
  return Error("websocket " + std::string(what) + " failed: " + ec.message());
}

// A read ends the stream once the peer's close frame has come, even when answering it failed: a
// peer that gave up waiting for our answer (its messages queued ahead of the close took long)
// has closed the connection under it, and every message it sent has been read.
bool closed_by_peer(const websocket::stream<beast::tcp_stream>& ws, const beast::error_code& ec) {
  return ec == websocket::error::closed || ws.reason().code != websocket::close_code::none;
}

// Runs `op` on the connection's strand; a caller already there pays only the hand-over.
template <class T>
asio::awaitable<T> on_strand(const WebSocketSession& socket, asio::awaitable<T> op) {
  // Nothing starts until the result is awaited, and what `op` returns or throws reaches that
  // awaiter. Views and references handed to `op`, such as the bytes of a send, must stay valid
  // until it finishes.
  return asio::co_spawn(socket.get_executor(), std::move(op), asio::use_awaitable);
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
  return on_strand(*this, read_here());
}

asio::awaitable<std::optional<WebSocketSession::Message>> WebSocketSession::read_here() {
  // The last message is still in the buffer; without this the new one would be appended to it.
  impl_->read_buffer.clear();
  if (!impl_->max_message_size) {
    auto [ec, n] = co_await impl_->ws.async_read(impl_->read_buffer, kNoThrow);
    if (ec && closed_by_peer(impl_->ws, ec)) co_return std::nullopt;
    if (ec) throw failure("read", ec);
  } else {
    // Piece by piece, so a message over the cap is refused after at most one piece past it.
    constexpr std::size_t kPiece = 64 * 1024;
    // Read first and ask afterwards: before the first piece, is_message_done() still answers for
    // the previous message.
    do {
      auto [ec, n] = co_await impl_->ws.async_read_some(impl_->read_buffer, kPiece, kNoThrow);
      if (ec && closed_by_peer(impl_->ws, ec)) co_return std::nullopt;
      if (ec) throw failure("read", ec);
      // With a cap of 100000, a first piece of 65536 bytes passes, and a second full one brings
      // 131072 and is refused; a message of exactly 100000 passes.
      if (impl_->read_buffer.size() > *impl_->max_message_size) {
        throw failure("read", websocket::error::message_too_big);
      }
    } while (!impl_->ws.is_message_done());
  }
  Message m;
  m.binary = impl_->ws.got_binary();
  m.data = beast::buffers_to_string(impl_->read_buffer.data());
  co_return m;
}

asio::awaitable<bool> WebSocketSession::skip_message() {
  return on_strand(*this, skip_here());
}

asio::awaitable<bool> WebSocketSession::skip_here() {
  auto& ws = impl_->ws;
  // Nothing of the message is kept, so the size limit is lifted while it streams past.
  struct LimitLifted {
    explicit LimitLifted(websocket::stream<beast::tcp_stream>& ws)
        : ws(ws), limit(ws.read_message_max()) {
      // Zero means no limit to Beast. The destructor puts the old limit back on each way out, a
      // throw included, so the next read() is bounded again.
      ws.read_message_max(0);
    }
    ~LimitLifted() { ws.read_message_max(limit); }
    websocket::stream<beast::tcp_stream>& ws;
    std::size_t limit;
  } lifted(ws);
  std::array<char, 16 * 1024> scratch;
  do {
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec && closed_by_peer(ws, ec)) co_return false;
    if (ec) throw failure("read", ec);
  } while (!ws.is_message_done());
  co_return true;
}

asio::awaitable<void> WebSocketSession::send_binary(std::string_view bytes) {
  return on_strand(*this, send_here(bytes, true));
}

asio::awaitable<void> WebSocketSession::send_text(std::string_view text) {
  return on_strand(*this, send_here(text, false));
}

asio::awaitable<void> WebSocketSession::send_here(std::string_view bytes, bool binary) {
  // Text or binary is a setting of the stream that lasts until changed, so each send sets it anew.
  impl_->ws.binary(binary);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  if (ec) throw failure("write", ec);
}

asio::awaitable<void> WebSocketSession::ping(std::string_view payload) {
  return on_strand(*this, ping_here(payload));
}

asio::awaitable<void> WebSocketSession::ping_here(std::string_view payload) {
  // A control frame carries at most 125 bytes; of a 200-byte payload the first 125 go out, where
  // ping_data would otherwise throw for its length.
  payload = payload.substr(0, websocket::ping_data::static_capacity);
  websocket::ping_data data(payload.data(), payload.size());
  auto [ec] = co_await impl_->ws.async_ping(data, kNoThrow);
  if (ec) throw failure("ping", ec);
}

asio::awaitable<void> WebSocketSession::close() {
  return close(websocket::close_code::normal, {});
}

asio::awaitable<void> WebSocketSession::close(std::uint16_t code, std::string_view reason) {
  return on_strand(*this, close_here(code, reason));
}

asio::awaitable<void> WebSocketSession::close_here(std::uint16_t code, std::string_view reason) {
  if (!impl_->ws.is_open()) co_return;
  websocket::close_reason why(code);
  why.reason.assign(reason.data(),
                    std::min(reason.size(), websocket::reason_string::static_capacity));
  // Also waits for the peer's close frame, dropping messages that arrive before it.
  auto [ec] = co_await impl_->ws.async_close(why, kNoThrow);
  // These codes mean that the connection is already closed or being torn down, for instance by
  // drop(), so there is nothing left to close.
  if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted &&
      ec != beast::errc::not_connected) {
    throw failure("close", ec);
  }
}

asio::awaitable<void> WebSocketSession::drop() {
  return on_strand(*this, drop_here());
}

asio::awaitable<void> WebSocketSession::drop_here() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  // Cancels what is still pending on the stream, so a waiting read or close completes with an
  // error.
  beast::get_lowest_layer(impl_->ws).close();
  co_return;
}

asio::awaitable<void> WebSocketSession::end_sending() {
  return on_strand(*this, end_sending_here());
}

asio::awaitable<void> WebSocketSession::end_sending_here() {
  beast::error_code ec;
  // Acts on the TCP socket beneath, so no close frame is sent and a later send fails.
  beast::get_lowest_layer(impl_->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

asio::awaitable<void> WebSocketSession::set_max_message_size(std::size_t bytes) {
  // Captures would die with the lambda when this method returns, before the coroutine runs;
  // parameters live in the coroutine's own frame. The two setters below rely on the same.
  auto apply = [](Impl& impl, std::size_t n) -> asio::awaitable<void> {
    // A read already waiting without a cap finishes without it; the cap then counts from the next
    // read().
    impl.max_message_size = n;
    co_return;
  };
  return on_strand(*this, apply(*impl_, bytes));
}

asio::awaitable<void> WebSocketSession::set_idle_timeout(
    std::chrono::steady_clock::duration limit) {
  auto apply = [](Impl& impl, std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    websocket::stream_base::timeout timeouts{};
    // Starts from the current settings so that the handshake limit stays as it was.
    impl.ws.get_option(timeouts);
    timeouts.idle_timeout = d;
    timeouts.keep_alive_pings = true;
    impl.ws.set_option(timeouts);
    co_return;
  };
  return on_strand(*this, apply(*impl_, limit));
}

asio::awaitable<void> WebSocketSession::report_control_frames(
    std::function<void(Control)> on_control) {
  auto apply = [](Impl& impl, std::function<void(Control)> report) -> asio::awaitable<void> {
    // Beast calls this while it reads from the peer, so a session that stops reading reports
    // nothing. Close frames are not passed on, and a slow `on_control` holds up the strand.
    impl.ws.control_callback(
        [report = std::move(report)](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::ping) report(Control::Ping);
          if (kind == websocket::frame_type::pong) report(Control::Pong);
        });
    co_return;
  };
  return on_strand(*this, apply(*impl_, std::move(on_control)));
}

asio::awaitable<std::shared_ptr<WebSocketSession>> accept_websocket(
    beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
    const HttpResponse& reply, asio::ip::tcp::endpoint peer) {
  // The stream's own timer is turned off, since the WebSocket timeouts below replace it and the
  // two would interfere.
  stream.expires_never();
  auto impl = std::make_unique<WebSocketSession::Impl>(WebSocketSession::Impl{
      websocket::stream<beast::tcp_stream>(std::move(stream)), peer, {}, {}});
  // Only the handshake is timed; idle limits and keep-alive pings belong to each service.
  websocket::stream_base::timeout timeouts{};
  // Beast applies this limit to the closing handshake as well, so close() does not wait forever
  // for a silent peer.
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  impl->ws.set_option(timeouts);
  std::vector<std::pair<std::string, std::string>> extra = reply.headers.all();
  impl->ws.set_option(
      websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
        // set() replaces a field of the same name, so of two extra headers with one name the last
        // is kept.
        for (const auto& [name, value] : extra) res.set(name, value);
      }));
  auto [ec] = co_await impl->ws.async_accept(request, kNoThrow);
  if (ec) throw failure("accept", ec);
  co_return std::make_shared<WebSocketSession>(std::move(impl));
}

}  // namespace zorvi::server
