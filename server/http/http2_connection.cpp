// Cleartext HTTP/2 with prior knowledge, on libnghttp2. The session is driven by hand: bytes
// read from the socket go to nghttp2_session_mem_recv, and whatever it wants to send is pulled
// with nghttp2_session_mem_send and written. Everything runs on the connection's strand.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/http/connection.h"

namespace zorvi::server {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxConcurrentStreams = 100;
constexpr std::size_t kWriteBatch = 64 * 1024;
// How long an aborted body's reset waits for the peer to answer its ping.
constexpr auto kResetPingWait = std::chrono::seconds(2);
// The same bound on a request's header block as on HTTP/1.1.
constexpr std::size_t kHeaderLimit = 64 * 1024;

bool is_connection_header(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
         name == "upgrade" || name == "proxy-connection";
}

struct Stream {
  std::int32_t id = 0;
  HttpRequest request;
  RouteMatch match;
  bool over_limit = false;
  bool answered = false;  // a reply has been submitted
  HttpResponse response;
  std::uint64_t sent = 0;
  std::size_t header_bytes = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  // A streamed body: bytes taken from its channel and not yet framed, whether the channel
  // has ended, and the pump's wait for those bytes to be taken (or written).
  std::string pending;
  bool stream_done = false;
  std::optional<asio::steady_timer> drained;
  // An aborted body's reset waits for the answer to this ping (see read_by_peer).
  std::optional<std::uint64_t> reset_ping;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router)
      : socket_(std::move(socket)), router_(std::move(router)) {
    boost::system::error_code ec;
    peer_ = socket_.remote_endpoint(ec);
  }

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial) {
    if (!open_session()) co_return;
    if (!feed(initial.data(), initial.size())) co_return;
    std::array<char, 16384> buf;
    while (!closed_) {
      flush();
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        break;
      }
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) break;
      if (!feed(buf.data(), n)) break;
    }
    // Handlers still running and the writer hold the connection; the socket closes with the
    // last of them, after the final frames (a GOAWAY, say) have gone out.
    for (auto& [id, s] : streams_) {
      s->request.client.mark_gone();
      if (s->drained) s->drained->cancel();
    }
    flush();
  }

 private:
  bool open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderLimit)}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  bool feed(const char* data, std::size_t size) {
    if (size == 0) return true;
    const auto rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (rv < 0) {
      flush();
      return false;
    }
    flush();
    return true;
  }

  // Starts the writer unless it runs already; it drains everything the session has to send.
  void flush() {
    if (writing_ || socket_closed_) return;
    writing_ = true;
    asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self) {
    std::string out;
    while (true) {
      out.clear();
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(self->session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out.empty()) break;
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(out), kNoThrow);
      if (ec) {
        self->socket_closed_ = true;
        self->closed_ = true;
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
        break;
      }
    }
    self->writing_ = false;
    // Streams that wait for their bytes to be written (written_out) look again.
    for (auto& [id, s] : self->streams_) {
      if (s->drained) s->drained->cancel();
    }
  }

  // Whether the connection is open and `s` is still its stream of that id.
  bool carries(const Stream& s) { return !closed_ && stream(s.id) == &s; }

  Stream* stream(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void request_complete(Stream& s) {
    if (s.answered) return;
    if (s.over_limit && s.match.reads_body) {
      answer(s, body_too_large_reply());
      return;
    }
    if (s.over_limit) s.request.body.clear();  // the route does not read it
    s.answered = true;
    asio::co_spawn(socket_.get_executor(), run_handler(shared_from_this(), streams_[s.id]),
                   asio::detached);
  }

  static asio::awaitable<void> run_handler(std::shared_ptr<Http2Connection> self,
                                           std::shared_ptr<Stream> s) {
    HttpResponse response = co_await run_route(s->match, s->request);
    if (response.websocket) {
      response = HttpResponse::text(400, "WebSocket upgrades are served over HTTP/1.1");
    }
    if (self->closed_ || self->stream(s->id) == nullptr) co_return;
    s->answered = false;
    self->answer(*s, std::move(response));
    self->flush();
  }

  void answer(Stream& s, HttpResponse response) {
    s.answered = true;
    s.response = std::move(response);
    std::vector<std::string> texts;  // keeps the name/value bytes alive for the submit call
    texts.reserve(2 + 2 * s.response.headers.all().size() + 2);
    std::vector<nghttp2_nv> nv;
    auto add = [&](std::string name, std::string value) {
      texts.push_back(std::move(name));
      texts.push_back(std::move(value));
    };
    add(":status", std::to_string(s.response.status));
    for (const auto& [name, value] : s.response.headers.all()) {
      if (!is_connection_header(name)) add(name, value);
    }
    if (!s.response.stream) add("content-length", std::to_string(s.response.body_size()));
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
      nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(texts[i].data()),
                              reinterpret_cast<std::uint8_t*>(texts[i + 1].data()), texts[i].size(),
                              texts[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    const bool has_body =
        !s.response.omit_body && (s.response.stream || s.response.body_size() > 0);
    if (has_body && s.response.file) {
      s.file.reset(std::fopen(s.response.file->path.c_str(), "rb"));
      if (!s.file) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
        return;
      }
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &read_body;
    nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), has_body ? &provider : nullptr);
    if (has_body && s.response.stream) {
      asio::co_spawn(socket_.get_executor(), pump_body(shared_from_this(), streams_[s.id]),
                     asio::detached);
    }
  }

  // Moves a streamed body's chunks to its stream as they come, holding at most about one
  // write batch that the session has not taken yet. Ends with the channel or the stream.
  static asio::awaitable<void> pump_body(std::shared_ptr<Http2Connection> self,
                                         std::shared_ptr<Stream> s) {
    if (!s) co_return;
    s->drained.emplace(self->socket_.get_executor());
    StreamedBody& body = *s->response.stream;
    const auto alive = [&] { return self->carries(*s); };
    for (;;) {
      std::optional<std::string> chunk = co_await body.chunks.recv();
      if (!alive()) co_return;
      if (!chunk) {
        if (body.was_aborted()) {
          co_await written_out(self, s);
          co_await read_by_peer(self, s);
          if (!alive()) co_return;
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id,
                                    NGHTTP2_INTERNAL_ERROR);
        } else {
          s->stream_done = true;
          nghttp2_session_resume_data(self->session_, s->id);
        }
        self->flush();
        co_return;
      }
      s->pending += *chunk;
      nghttp2_session_resume_data(self->session_, s->id);
      self->flush();
      while (alive() && s->pending.size() > kWriteBatch) {
        s->drained->expires_at(asio::steady_timer::time_point::max());
        co_await s->drained->async_wait(kNoThrow);
      }
      if (!alive()) co_return;
    }
  }

  // Waits until the stream's headers and taken bytes are written to the socket. A reset
  // submitted before that drops what is still queued for the stream (its headers too), and one
  // that arrives in the same read as the last bytes makes curl drop those bytes.
  static asio::awaitable<void> written_out(std::shared_ptr<Http2Connection> self,
                                           std::shared_ptr<Stream> s) {
    const auto alive = [&] { return self->carries(*s); };
    nghttp2_session_resume_data(self->session_, s->id);
    self->flush();
    while (alive() && (!s->pending.empty() || self->writing_)) {
      s->drained->expires_at(asio::steady_timer::time_point::max());
      co_await s->drained->async_wait(kNoThrow);
    }
  }

  // Waits, for at most kResetPingWait, until the peer answers a ping sent after the stream's
  // bytes. A peer that has answered has read those bytes, so the reset that follows cannot
  // arrive with them: curl drops the headers and bytes it reads together with a reset.
  static asio::awaitable<void> read_by_peer(std::shared_ptr<Http2Connection> self,
                                            std::shared_ptr<Stream> s) {
    const auto alive = [&] { return self->carries(*s); };
    if (!alive()) co_return;
    const std::uint64_t ping = ++self->pings_sent_;
    std::uint8_t opaque[8];
    std::memcpy(opaque, &ping, sizeof opaque);
    if (nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, opaque) != 0) co_return;
    s->reset_ping = ping;
    self->flush();
    const auto deadline = std::chrono::steady_clock::now() + kResetPingWait;
    while (alive() && s->reset_ping && std::chrono::steady_clock::now() < deadline) {
      s->drained->expires_at(deadline);
      co_await s->drained->async_wait(kNoThrow);
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    if (s->response.stream) {
      if (s->pending.empty()) {
        if (!s->stream_done) return NGHTTP2_ERR_DEFERRED;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      const std::size_t n = std::min(length, s->pending.size());
      std::memcpy(buf, s->pending.data(), n);
      s->pending.erase(0, n);
      if (s->drained) s->drained->cancel();
      return static_cast<ssize_t>(n);
    }
    const std::uint64_t total = s->response.body_size();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, total - s->sent));
    if (s->response.file) {
      n = std::fread(buf, 1, n, s->file.get());
      if (n == 0 && s->sent < total) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    } else {
      std::memcpy(buf, s->response.body.data() + s->sent, n);
    }
    s->sent += n;
    if (s->sent >= total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static Http2Connection& self(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user_data);
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->request.version = "HTTP/2.0";
    s->request.peer = c.peer_;
    c.streams_[s->id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    Stream* s = self(user_data).stream(frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets it
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->request.method = std::string(v);
    } else if (n == ":path") {
      s->request.target = std::string(v);
    } else if (n == ":authority") {
      if (!s->request.headers.get("host")) s->request.headers.add("host", v);
    } else if (!n.starts_with(":")) {
      s->request.headers.add(n, v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      c.ping_answered(frame->ping.opaque_data);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = c.stream(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      split_target(s->request);
      s->match = c.router_->find(s->request.method, s->request.path);
      if (s->match.refuse_declared_length) {
        if (auto length = s->request.headers.get("content-length")) {
          std::uint64_t declared = 0;
          const auto [p, ec] =
              std::from_chars(length->data(), length->data() + length->size(), declared);
          if (ec == std::errc{} && p == length->data() + length->size() &&
              declared > s->match.body_limit && s->match.reads_body) {
            c.answer(*s, declared_length_too_large_reply());
          }
        }
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) c.request_complete(*s);
    return 0;
  }

  void ping_answered(const std::uint8_t* opaque) {
    std::uint64_t ping = 0;
    std::memcpy(&ping, opaque, sizeof ping);
    for (auto& [id, s] : streams_) {
      if (s->reset_ping != ping) continue;
      s->reset_ping.reset();
      if (s->drained) s->drained->cancel();
    }
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    Stream* s = self(user_data).stream(stream_id);
    if (s == nullptr || s->answered) return 0;
    // Past the limit the rest is dropped unread, so memory stays bounded by the limit.
    if (s->over_limit || s->request.body.size() + len > s->match.body_limit) {
      s->over_limit = true;
      return 0;
    }
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    // Reset by the client, or done: either way nobody waits for more of its reply.
    if (Stream* s = self(user_data).stream(stream_id)) {
      s->request.client.mark_gone();
      if (s->drained) s->drained->cancel();
    }
    self(user_data).streams_.erase(stream_id);
    return 0;
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  asio::ip::tcp::endpoint peer_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool writing_ = false;
  std::uint64_t pings_sent_ = 0;
  bool closed_ = false;
  bool socket_closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string initial,
                                  std::shared_ptr<const Router> router) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(router));
  co_await connection->run(std::move(initial));
}

}  // namespace zorvi::server
