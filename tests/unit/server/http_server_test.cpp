// The HTTP/1.1 side over a real loopback socket: keep-alive, body limits, 100-continue, file
// bodies, malformed requests and the WebSocket upgrade.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.h"
#include "server/http/connection.h"
#include "server/http/static_files.h"
#include "server/http/websocket.h"
#include "server/logging/capture.h"
#include "server/modules/module.h"
#include "server/runtime/channel.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/runtime/task.h"

#include "tests/unit/server/loopback_listener.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// A module whose POST handler reports the body size it read.
class UploadModule : public ModuleObject {
 public:
  // One lambda fills all three slots, so whichever of them the module router mounts, the reply
  // tells how many body bytes got through the route's limit.
  ModuleHandlers handlers(const ModuleState&) override {
    Handler post = [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
      co_return HttpResponse::text(200, "read " + std::to_string(req.body.size()));
    };
    return {post, post, post};
  }
};

Module upload_module(ModuleKind kind, std::string path) {
  Module m;
  m.kind = kind;
  m.path = std::move(path);
  m.object = std::make_shared<UploadModule>();
  return m;
}

// A parsed reply: the head keeps its closing blank line, and the body holds just the bytes that
// Content-Length announced.
struct Reply {
  unsigned status = 0;
  std::string head;
  std::string body;
};

// Gives each test its own server on a loopback port, with its own directory and counters. Handlers
// run on the runtime's threads and report back through the atomic counters; the test thread talks
// to them through blocking sockets. SetUp builds files, then routes, then the listener; TearDown
// takes them down in the reverse order, since handlers hold `this`.
class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the directories of different tests apart; what an earlier run of the
    // same test left behind is removed first.
    dir_ = fs::temp_directory_path() /
           ("zorvi_live_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    big_file_.assign(200000, 'x');
    // The alphabet repeats every 26 bytes, so byte 27 is 'b'. A piece sent twice, lost or out of
    // place changes the content, which a file of equal bytes would hide.
    for (std::size_t i = 0; i < big_file_.size(); ++i)
      big_file_[i] = static_cast<char>('a' + i % 26);
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the server can be asked for it.
    std::ofstream(dir_ / "big.bin", std::ios::binary) << big_file_;

    auto router = std::make_shared<Router>();
    router->post("/echo", [this](HttpRequest& req) -> asio::awaitable<HttpResponse> {
      // Counts handler runs, so that a test can show that a refused request never got this far.
      ++calls_;
      co_return HttpResponse::text(200, "got " + std::to_string(req.body.size()));
    });
    Route voice{"POST", "/voice", [this](HttpRequest& req) -> asio::awaitable<HttpResponse> {
                  ++calls_;
                  co_return HttpResponse::text(200, "got " + std::to_string(req.body.size()));
                }};
    // Two refusals meet on this route: a Content-Length above 1000 is refused from the header,
    // while a chunked body, which declares no length, has to be read until it passes the limit.
    voice.body_limit = 1000;
    voice.refuse_declared_length = true;
    router->add(std::move(voice));
    router->post("/boom", [](HttpRequest&) -> asio::awaitable<HttpResponse> {
      // The co_return after the throw is never reached, but it makes the lambda a coroutine: the
      // error then comes out when the reply is awaited, not when the handler is called. The inner
      // Error becomes the cause shown in the reply.
      throw Error("synthesis failed", Error("unknown voice"));
      co_return HttpResponse::empty(200);
    });
    router->get("/peer", [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
      co_return HttpResponse::text(200, req.peer.address().to_string());
    });
    router->websocket("/ws", [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
      // The key is checked before any upgrade, so a refused client gets a plain HTTP reply and no
      // session.
      if (req.headers.get("x-key") != "good") co_return HttpResponse::empty(401);
      // The session lambda takes its own copy of the query, because it runs after this handler has
      // returned its reply and must not lean on the request.
      std::string query = req.query.value_or("");
      co_return HttpResponse::upgrade(
          [query](std::shared_ptr<WebSocketSession> ws) -> asio::awaitable<void> {
            co_await ws->send_text("query " + query);
            while (auto msg = co_await ws->read()) {
              if (msg->binary) {
                co_await ws->send_binary(msg->data);
              } else {
                co_await ws->send_text("echo " + msg->data);
              }
            }
          });
    });
    // A session with the connection's own limits: an 8-byte message cap, control frames
    // counted, and with "?idle" a 2-second idle limit.
    router->websocket("/ws-kit", [this](HttpRequest& req) -> asio::awaitable<HttpResponse> {
      const bool idle = req.query == "idle";
      co_return HttpResponse::upgrade(
          [this, idle](std::shared_ptr<WebSocketSession> ws) -> asio::awaitable<void> {
            // The settings are in place before the first read, so they already hold for the
            // client's first message.
            co_await ws->set_max_message_size(8);
            if (idle) co_await ws->set_idle_timeout(std::chrono::seconds(2));
            co_await ws->report_control_frames([this](WebSocketSession::Control c) {
              // The conditional picks the counter and ++ applies to the one picked; whatever is
              // not a Ping counts as a pong.
              ++(c == WebSocketSession::Control::Ping ? pings_ : pongs_);
            });
            try {
              while (auto msg = co_await ws->read()) co_await ws->send_text("echo " + msg->data);
            } catch (const Error&) {
              // A normal close makes read() return nothing and ends the loop quietly; a message
              // over the cap or an idle peer makes it throw, which is what this counts.
              ++read_errors_;
            }
          });
    });
    // A session that starts reading only after its peer may have gone; with "?capped" it reads
    // piece by piece under a message cap.
    router->websocket("/ws-late", [this](HttpRequest& req) -> asio::awaitable<HttpResponse> {
      const bool capped = req.query == "capped";
      co_return HttpResponse::upgrade(
          [this, capped](std::shared_ptr<WebSocketSession> ws) -> asio::awaitable<void> {
            if (capped) co_await ws->set_max_message_size(8);
            // Gives the client time to send its frames and close the socket before the first read,
            // so that the session finds them all waiting.
            co_await sleep_for(std::chrono::milliseconds(300));
            try {
              while (auto msg = co_await ws->read()) ++late_reads_;
              // Reached only if read() reported the end of the stream; a throw skips it and is
              // counted as a read error instead.
              ++late_ends_;
            } catch (const Error&) {
              ++read_errors_;
            }
          });
    });
    router->websocket("/skip", [](HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return HttpResponse::upgrade(
          [](std::shared_ptr<WebSocketSession> ws) -> asio::awaitable<void> {
            // The count belongs to one session and goes back with each reply, so a client can tell
            // whether a frame was wrongly taken for a message.
            int skipped = 0;
            while (co_await ws->skip_message())
              co_await ws->send_text("skipped " + std::to_string(++skipped));
          });
    });
    // A body made while it is sent: "ab", an empty chunk, "cdef"; with "?abort" its maker then
    // gives up on it.
    router->get("/stream", [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
      // Room for one chunk makes the maker wait until the reply takes chunks out, so the body
      // really is produced while it is being sent.
      auto [tx, rx] = bounded_channel<std::string>(1);
      auto aborted = std::make_shared<std::atomic<bool>>(false);
      // The maker takes its state as parameters and captures nothing. Parameters are moved into
      // the coroutine's frame, while captures would stay in this lambda object, which is gone once
      // the handler returns.
      auto make = [](Sender<std::string> tx, std::shared_ptr<std::atomic<bool>> aborted,
                     bool abort) -> asio::awaitable<void> {
        for (const char* piece : {"ab", "", "cdef"}) {
          std::string chunk = piece;
          co_await tx.send(std::move(chunk));
        }
        // The flag is set while `tx` still exists. The channel ends when `tx` goes away with the
        // coroutine, so a reader that finds the end can already see that the body was aborted.
        if (abort) aborted->store(true);
      };
      const auto executor = co_await asio::this_coro::executor;
      // Spawned, not awaited: nobody reads the channel until this handler has returned its
      // response, so awaiting the maker here would leave it stuck on the full channel.
      spawn(executor, make(std::move(tx), aborted, req.query == "abort"));
      co_return HttpResponse::streamed(200, "text/plain", StreamedBody{std::move(rx), aborted});
    });
    // Takes the paths that no route claims, so "/big.bin" is served from the directory and
    // "/missing" gets its 404 from the file handler.
    router->set_fallback(static_files_handler(dir_));
    auto config = std::make_shared<const Config>();
    router->merge(module_router(upload_module(ModuleKind::PyPost, "/api/voice"), config));
    router->merge(module_router(upload_module(ModuleKind::BatchedAsr, "/api/basr"), config));

    // Started last, when the router is complete, as connections may come in from here on. The port
    // is asked of the listener, not fixed beforehand.
    listener_.emplace(*runtime_, router);
    port_ = listener_->port();
  }

  // The accept loop ends first, then the runtime: its threads may still be running sessions,
  // which use this fixture's members.
  void TearDown() override {
    listener_.reset();
    runtime_.reset();
    fs::remove_all(dir_);
  }

  // The client side uses blocking calls throughout, so client_io_ serves to create sockets and is
  // never run.
  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  // Reads one response with a content-length body (or none).
  static Reply read_reply(tcp::socket& s, asio::streambuf& buf, bool head_only = false) {
    // read_until may take in more than the header. The surplus stays in `buf`, so one buffer must
    // serve a connection for its whole life; with a fresh one, the start of a body or of the next
    // reply would be lost.
    asio::read_until(s, buf, "\r\n\r\n");
    std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const std::size_t end = all.find("\r\n\r\n") + 4;
    Reply r;
    r.head = all.substr(0, end);
    buf.consume(end);
    // In "HTTP/1.1 200 OK" the version and a space fill offsets 0 to 8, so the three digits of the
    // status start at 9.
    r.status = static_cast<unsigned>(std::stoi(r.head.substr(9, 3)));
    // Stays 0 when no length is given, as with a 100 or 101 reply, and for HEAD, whose header
    // announces a length that no body follows; waiting for those bytes would hang the test.
    std::size_t length = 0;
    std::string lower = r.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = lower.find("content-length: "); p != std::string::npos && !head_only) {
      length = std::stoul(lower.substr(p + 16));
    }
    // Asks for the missing part alone: with a length of 5 and 2 bytes already buffered it reads 3.
    // Waiting for more would block on a connection that is kept open.
    if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()));
    std::string rest(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    r.body = rest.substr(0, length);
    // Drops this body and nothing after it, so the next call starts at the next status line.
    buf.consume(length);
    return r;
  }

  // One request on a connection of its own. The whole request is written before the reply is read,
  // and anything after the first reply is dropped with the socket.
  Reply exchange(const std::string& raw) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(raw));
    asio::streambuf buf;
    return read_reply(s, buf, raw.starts_with("HEAD "));
  }

  // Held by pointer so that TearDown can end the threads while the members they use are still
  // alive.
  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(2);
  asio::io_context client_io_;
  std::optional<testing::LoopbackListener> listener_;
  unsigned short port_ = 0;
  fs::path dir_;
  std::string big_file_;
  // Atomic because handlers count on the runtime's threads while the test thread reads and resets
  // the values.
  std::atomic<int> calls_{0};
  std::atomic<int> pings_{0}, pongs_{0}, read_errors_{0};
  std::atomic<int> late_reads_{0}, late_ends_{0};
};

TEST_F(LiveServer, KeepsTheConnectionForSeveralRequests) {
  tcp::socket s = connect();
  // Shared by the three rounds, so a reply with bytes too many or too few would spoil the status
  // line of the next.
  asio::streambuf buf;
  for (int i = 0; i < 3; ++i) {
    asio::write(s, asio::buffer(std::string(
                       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")));
    const Reply r = read_reply(s, buf);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "got 3");
  }
}

TEST_F(LiveServer, AFailingHandlerGetsTheErrorReply) {
  log::CapturedLogs logs;
  const Reply r = exchange("POST /boom HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.status, 500u);
  // The outer message comes first, then a blank line and the cause, indented by four spaces.
  EXPECT_EQ(r.body, "synthesis failed\n\nCaused by:\n    unknown voice");
  EXPECT_NE(r.head.find("text/plain; charset=utf-8"), std::string::npos);
}

TEST_F(LiveServer, HandlersSeeThePeerAddress) {
  EXPECT_EQ(exchange("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n").body, "127.0.0.1");
}

TEST_F(LiveServer, BodyOverTheDefaultLimitIs413) {
  // One byte over the limit must fail, and the count of 0 shows that the handler never ran.
  // Exactly the limit, sent further down, must pass. As exchange() writes everything first, a
  // server that closed too early could make the write itself fail.
  const std::string body(kDefaultBodyLimit + 1, 'b');
  const Reply r =
      exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 413u);
  EXPECT_TRUE(r.body.starts_with("Failed to buffer the request body: ")) << r.body;
  EXPECT_EQ(calls_, 0);
  const std::string fits(kDefaultBodyLimit, 'b');
  EXPECT_EQ(exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(fits.size()) + "\r\n\r\n" + fits)
                .body,
            "got " + std::to_string(kDefaultBodyLimit));
}

TEST_F(LiveServer, RoutesThatReadNoBodyIgnoreItsSize) {
  const std::string body(kDefaultBodyLimit + 10, 'b');
  // The body is too large for the default limit, yet the answer is 405 and not 413: the limit
  // applies where a body is read for the handler, and this route never reads one.
  const Reply r = exchange("POST /big.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 405u);
  EXPECT_NE(r.head.find("allow: GET,HEAD"), std::string::npos) << r.head;
  // The chunk size is hexadecimal, so "300000" announces the 0x300000 bytes (3 MiB) that follow.
  // The file must still come back whole.
  const Reply chunked =
      exchange("GET /big.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
               std::string("300000\r\n") + std::string(0x300000, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200u);
  EXPECT_EQ(chunked.body, big_file_);
}

TEST_F(LiveServer, DeclaredLengthOverALayerLimitIsRefusedBeforeTheBody) {
  // Only the headers are sent: the refusal must not wait for the body.
  const Reply declared =
      exchange("POST /voice HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(declared.status, 413u);
  EXPECT_EQ(declared.body, "length limit exceeded");
  // Chunk size 7d0 is 2000 in decimal, twice the limit of 1000. With no declared length the
  // refusal comes from reading the body, hence the other message.
  const Reply chunked =
      exchange("POST /voice HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
               std::string(2000, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 413u);
  EXPECT_TRUE(chunked.body.starts_with("Failed to buffer the request body: "));
  EXPECT_EQ(calls_, 0);
}

TEST_F(LiveServer, ModuleBodyLimits) {
  // The same 3,000,000 bytes are too many for one kind of module and fine for the other, so the
  // limit must come from the kind. The voice route's own limit shows with 17,000,000, which is
  // only declared: no body is sent there.
  const std::string three_mb(3'000'000, 'a');
  const std::string post = "POST /api/basr HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n";
  const Reply batched = exchange(post + three_mb);
  EXPECT_EQ(batched.status, 413u);
  EXPECT_TRUE(batched.body.starts_with("Failed to buffer the request body: "));
  const Reply voice =
      exchange("POST /api/voice HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" + three_mb);
  EXPECT_EQ(voice.body, "read 3000000");
  const Reply declared =
      exchange("POST /api/voice HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n");
  EXPECT_EQ(declared.status, 413u);
  EXPECT_EQ(declared.body, "length limit exceeded");
  EXPECT_NE(declared.head.find("text/plain; charset=utf-8"), std::string::npos);
  EXPECT_EQ(exchange("GET /api/voice HTTP/1.1\r\nHost: x\r\n\r\n").status, 405u);
}

TEST_F(LiveServer, AnswersExpectContinueBeforeTheBody) {
  tcp::socket s = connect();
  asio::write(
      s,
      asio::buffer(std::string(
          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n")));
  asio::streambuf buf;
  // An interim reply has no Content-Length, so read_reply stops at its blank line. The body is
  // held back until it arrives; a server that waited for the body first would leave both sides
  // waiting.
  const Reply cont = read_reply(s, buf);
  EXPECT_EQ(cont.status, 100u);
  asio::write(s, asio::buffer(std::string("abcd")));
  EXPECT_EQ(read_reply(s, buf).body, "got 4");
}

TEST_F(LiveServer, StreamsFileBodiesWhole) {
  const Reply r = exchange("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, big_file_);
  // HEAD must announce the file's size of 200000 though it sends none of its bytes.
  const Reply head = exchange("HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.status, 200u);
  EXPECT_NE(head.head.find("200000"), std::string::npos);
}

// A streamed body goes out as HTTP/1.1 chunks as they come (an empty one would end it early, so
// it is skipped) and ends with the last chunk, keeping the connection; an aborted one gets no
// last chunk and its connection is closed.
TEST_F(LiveServer, StreamedBodiesAreChunkedAndAnAbortedOneIsCutShort) {
  // The expected text is the raw wire form: a hexadecimal size, the data, and "0" as the last
  // chunk. The empty piece must leave no trace, since a size of 0 would mean the end of the body.
  const struct {
    const char* target;
    const char* body;
    bool closed;
  } cases[] = {
      {"/stream", "2\r\nab\r\n4\r\ncdef\r\n0\r\n\r\n", false},
      {"/stream?abort", "2\r\nab\r\n4\r\ncdef\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    tcp::socket s = connect();
    const std::string raw = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(raw));
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n");
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    // Cuts the header off so that what is left in the buffer is chunk data alone. read_reply would
    // not do here, as it frames a body by Content-Length and this reply has none.
    head = head.substr(0, head.find("\r\n\r\n") + 4);
    buf.consume(head.size());
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    const std::string body = c.body;
    if (c.closed) {
      boost::system::error_code ec;
      // Takes an error_code because the end of the stream is expected here, and the other overload
      // would throw on it. It must be eof and not a reset, with all chunks made before the abort
      // received.
      asio::read(s, buf, ec);  // to the end of the connection
      EXPECT_EQ(ec, asio::error::eof);
    } else if (buf.size() < body.size()) {
      // The connection stays open, so the read asks for an exact number of bytes; reading to the
      // end would wait for a close that does not come.
      asio::read(s, buf, asio::transfer_exactly(body.size() - buf.size()));
    }
    EXPECT_EQ(std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())), body);
    if (!c.closed) {  // the connection serves the next request
      buf.consume(buf.size());
      asio::write(s, asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\n"
                                              "Content-Length: 2\r\n\r\nhi")));
      EXPECT_EQ(read_reply(s, buf).body, "got 2");
    }
  }
}

// File replies (sent from the file) and replies from memory alternate on one connection, each
// framed by its own length, HEAD with no body bytes after its header.
TEST_F(LiveServer, FileAndMemoryRepliesShareOneConnection) {
  tcp::socket s = connect();
  asio::streambuf buf;
  // The order puts different framings next to each other. If HEAD sent file bytes, or a file reply
  // ran short, the next reply would not start with its status line and its check would fail.
  const std::pair<std::string, std::string> steps[] = {
      {"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", big_file_},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "got 3"},
      {"HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", big_file_},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz", "got 1"},
  };
  for (const auto& [raw, body] : steps) {
    SCOPED_TRACE(raw);
    asio::write(s, asio::buffer(raw));
    const Reply r = read_reply(s, buf, raw.starts_with("HEAD "));
    EXPECT_EQ(r.status, raw.find("/missing") == std::string::npos ? 200u : 404u);
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(buf.size(), 0u);  // no stray bytes after the last reply
}

TEST_F(LiveServer, MalformedRequestIs400) {
  // Both requests end in a blank line, so the server has all it needs to judge them: the first has
  // no valid request line, the second a header line without a colon.
  EXPECT_EQ(exchange("NOT A REQUEST\r\n\r\n").status, 400u);
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nBad Header\r\n\r\n").status, 400u);
}

// A client frame: FIN, the opcode, masked payload (clients must mask).
std::string client_frame(unsigned opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  // The size shares its byte with the mask bit, so it must be at most 125: 126 and 127 announce a
  // longer length field, which is not written here.
  f.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
  // Each payload byte is XORed with the mask byte at its index modulo 4. As a text frame "hi"
  // becomes 81 82, the mask 01 02 03 04, then 69 6b, since 0x68 ^ 1 is 0x69 and 0x69 ^ 2 is 0x6b.
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// Reads one unmasked short server frame: opcode and payload.
std::pair<unsigned, std::string> server_frame(tcp::socket& s, asio::streambuf& buf) {
  // Frames may already be in the buffer, taken in with the upgrade reply or the frame before, so
  // the socket is read just for what is missing.
  if (buf.size() < 2) asio::read(s, buf, asio::transfer_exactly(2 - buf.size()));
  // `p` points into the buffer and may dangle after the next read, which can move the storage;
  // opcode and length are therefore copied out first.
  const auto* p = static_cast<const unsigned char*>(buf.data().data());
  const unsigned opcode = p[0] & 0x0f;
  const std::size_t len = p[1] & 0x7f;
  if (buf.size() < 2 + len) asio::read(s, buf, asio::transfer_exactly(2 + len - buf.size()));
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  buf.consume(2 + len);
  return {opcode, all.substr(2, len)};
}

// Stops after a header line, without the closing blank line, so that a test can add its X-Key
// header and end the request itself.
const std::string kUpgrade =
    "GET /ws?room=a HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

TEST_F(LiveServer, WebSocketUpgradeRunsTheRoutine) {
  tcp::socket s = connect();
  asio::write(s, asio::buffer(kUpgrade + "X-Key: good\r\n\r\n"));
  asio::streambuf buf;
  const Reply up = read_reply(s, buf);
  ASSERT_EQ(up.status, 101u);
  // The accept value that belongs to the fixed key in kUpgrade (RFC 6455's sample pair); another
  // key would need another value.
  EXPECT_NE(up.head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  // The session speaks first. In these pairs 1 is text, 2 binary, 8 close, 9 ping and 10 pong.
  EXPECT_EQ(server_frame(s, buf), (std::pair<unsigned, std::string>{1, "query room=a"}));
  asio::write(s, asio::buffer(client_frame(1, "hi")));
  EXPECT_EQ(server_frame(s, buf), (std::pair<unsigned, std::string>{1, "echo hi"}));
  asio::write(s, asio::buffer(client_frame(9, "p")));  // a ping is answered, not delivered
  EXPECT_EQ(server_frame(s, buf), (std::pair<unsigned, std::string>{10, "p"}));
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  asio::write(s, asio::buffer(client_frame(2, std::string("\x00\x01", 2))));
  EXPECT_EQ(server_frame(s, buf),
            (std::pair<unsigned, std::string>{2, std::string("\x00\x01", 2)}));
  // A close frame carries its status code high byte first: 0x03e8 is 1000, a normal close. The
  // server must answer with a close frame of its own.
  asio::write(s, asio::buffer(client_frame(8, std::string("\x03\xe8", 2))));
  EXPECT_EQ(server_frame(s, buf).first, 8u);
}

// True once the peer has closed `s` (end of stream or reset) within `limit`; bytes it sends
// before are read and dropped.
bool closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
  // A fixed deadline, from which the time left is worked out anew in each round, so a peer that
  // keeps sending cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // 0 is an orderly end of stream and a negative value an error such as a reset; both count as
    // closed.
    if (n <= 0) return true;
  }
}

TEST_F(LiveServer, StalledRequestsAreClosedAndSlowLiveOnesServed) {
  using namespace std::chrono_literals;
  // The five clients run at the same time, so the test lasts about as long as its slowest one and
  // not as long as all of them together. The 60 seconds leave ample room above the 30-second
  // limit.
  auto silent = std::async(std::launch::async, [this] {
    tcp::socket s = connect();
    return closed_within(s, 60s);
  });
  auto half_header = std::async(std::launch::async, [this] {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(std::string("GET /peer HTTP/1.1\r\nHo")));
    return closed_within(s, 60s);
  });
  // A header that would take 40 bytes x 10 s: the 30-second limit is on the whole header.
  auto trickled_header = std::async(std::launch::async, [this] {
    tcp::socket s = connect();
    const std::string header = "GET /peer HTTP/1.1\r\nHost: x\r\nX-Pad: 0123\r\n\r\n";
    // closed_within serves as the 10-second pause between bytes and notices the close meanwhile. A
    // limit that started anew with each byte would never strike, and the loop would run out and
    // return false.
    for (char c : header) {
      asio::write(s, asio::buffer(&c, 1));
      if (closed_within(s, 10s)) return true;
    }
    return false;
  });
  // A body that makes progress every 10 s goes on past 30 s.
  auto slow_body = std::async(std::launch::async, [this] {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(
                       std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n")));
    // Four bytes 10 seconds apart take 40 seconds, which is past 30, while no single gap comes
    // near it.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(10s);
      asio::write(s, asio::buffer(std::string("b")));
    }
    asio::streambuf buf;
    return read_reply(s, buf).body;
  });
  // An upgraded connection keeps its own rules: silent for longer than the limit, then used.
  auto quiet_websocket = std::async(std::launch::async, [this] {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(kUpgrade + "X-Key: good\r\n\r\n"));
    asio::streambuf buf;
    // The upgrade reply and the greeting are taken out first, so that the frame read after the
    // pause is the echo.
    read_reply(s, buf);
    server_frame(s, buf);  // the greeting
    std::this_thread::sleep_for(35s);
    asio::write(s, asio::buffer(client_frame(1, "late")));
    return server_frame(s, buf).second;
  });
  // get() waits for its client and rethrows what it threw, so a failed connect or write fails the
  // test as well.
  EXPECT_TRUE(silent.get());
  EXPECT_TRUE(half_header.get());
  EXPECT_TRUE(trickled_header.get());
  EXPECT_EQ(slow_body.get(), "got 4");
  EXPECT_EQ(quiet_websocket.get(), "echo late");
}

// Lacks the method and target, which the test puts in front, and unlike kUpgrade ends with the
// blank line: these routes ask for no key.
const std::string kKitUpgrade =
    "HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST_F(LiveServer, WebSocketSettingsCapMessagesAndReportControlFrames) {
  tcp::socket s = connect();
  asio::write(s, asio::buffer("GET /ws-kit " + kKitUpgrade));
  asio::streambuf buf;
  ASSERT_EQ(read_reply(s, buf).status, 101u);
  asio::write(s, asio::buffer(client_frame(9, "p")));
  EXPECT_EQ(server_frame(s, buf), (std::pair<unsigned, std::string>{10, "p"}));
  // Gets no answer, so nothing shows at once that it arrived. Frames are handled in order, though,
  // so once the echo of the next message is here the pong has been counted and both counters can
  // be checked without waiting.
  asio::write(s, asio::buffer(client_frame(10, "q")));  // an unasked pong
  asio::write(s, asio::buffer(client_frame(1, "8 bytes!")));
  EXPECT_EQ(server_frame(s, buf), (std::pair<unsigned, std::string>{1, "echo 8 bytes!"}));
  EXPECT_EQ(pings_, 1);
  EXPECT_EQ(pongs_, 1);
  // One byte over the cap of 8; the message before it was exactly 8 bytes and passed.
  asio::write(s, asio::buffer(client_frame(1, "9 bytes!!")));
  // The session's read fails and the connection ends (a close frame, then the end).
  EXPECT_TRUE(closed_within(s, std::chrono::seconds(10)));
  // The socket may close before the session's thread has counted the error, so this waits for up
  // to 2 seconds (100 times 20 ms).
  for (int i = 0; i < 100 && read_errors_ == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_errors_, 1);
}

// A peer that sends its messages and its close frame, then closes the connection without
// waiting for the answer (it gave up on a session slow to read): every message is read and the
// stream ends as closed, not with a read error.
TEST_F(LiveServer, WebSocketPeerGoneAfterItsCloseFrameEndsTheStream) {
  for (const std::string query : {"", "?capped"}) {
    // Both runs share one fixture, so the counters start again from zero for the second.
    late_reads_ = 0;
    late_ends_ = 0;
    read_errors_ = 0;
    {
      // The inner block ends the socket's life right after the write, well within the 300 ms that
      // the session sleeps before it reads.
      tcp::socket s = connect();
      asio::write(s, asio::buffer("GET /ws-late" + query + " " + kKitUpgrade));
      asio::streambuf buf;
      ASSERT_EQ(read_reply(s, buf).status, 101u);
      asio::write(s, asio::buffer(client_frame(1, "a") + client_frame(2, "b") +
                                  client_frame(8, std::string("\x03\xe8", 2))));
    }
    for (int i = 0; i < 250 && late_ends_ + read_errors_ == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Two messages, one text and one binary; the close frame ends the stream and is not counted as
    // a read.
    EXPECT_EQ(late_reads_, 2) << query;
    EXPECT_EQ(late_ends_, 1) << query;
    EXPECT_EQ(read_errors_, 0) << query;
  }
}

TEST_F(LiveServer, WebSocketIdleTimeoutPingsThenEndsASilentPeer) {
  tcp::socket s = connect();
  asio::write(s, asio::buffer("GET /ws-kit?idle " + kKitUpgrade));
  asio::streambuf buf;
  ASSERT_EQ(read_reply(s, buf).status, 101u);
  EXPECT_EQ(server_frame(s, buf).first, 9u);  // a keep-alive ping, which this peer ignores
  // The client never answers the ping, which is what ends the connection. The session learns of it
  // as a failed read, not as a normal end.
  EXPECT_TRUE(closed_within(s, std::chrono::seconds(20)));
  for (int i = 0; i < 100 && read_errors_ == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_errors_, 1);
}

TEST_F(LiveServer, WebSocketRouteRefusals) {
  // The first request is a proper upgrade that the handler refuses; the second has the right key
  // but does not ask for an upgrade.
  EXPECT_EQ(exchange(kUpgrade + "X-Key: bad\r\n\r\n").status, 401u);
  EXPECT_EQ(exchange("GET /ws HTTP/1.1\r\nHost: x\r\nX-Key: good\r\n\r\n").status, 400u);
}

// Messages skipped as they stream in: any size (past the library's 16 MiB read limit), text or
// binary, in one frame or several; control frames are no message.
TEST_F(LiveServer, WebSocketSkipsMessagesOfAnySize) {
  namespace websocket = boost::beast::websocket;
  // A real WebSocket client stands in for client_frame here, as that helper can write neither long
  // payloads nor fragments.
  websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/skip");
  struct Case {
    std::string name;
    std::function<void()> send;
  };
  const std::vector<Case> cases = {
      {"17 MiB binary",
       [&] {
         // 17 << 20 is 17,825,792 bytes, just above the 16 MiB (16,777,216) at which a normal read
         // would give up.
         ws.binary(true);
         ws.write(asio::buffer(std::string(17 << 20, 'x')));
       }},
      {"text",
       [&] {
         ws.text(true);
         ws.write(asio::buffer(std::string("hi")));
       }},
      {"ping, then an empty binary",
       [&] {
         // The ping goes first, so if it were counted as a message the reply would carry a number
         // one too high.
         ws.ping({});
         ws.binary(true);
         ws.write(asio::buffer(std::string()));
       }},
      {"three fragments",
       [&] {
         ws.binary(true);
         // `false` marks a frame with more to follow and `true` the last one, so the three writes
         // make one message and must bring one reply.
         ws.write_some(false, asio::buffer(std::string(70000, 'a')));
         ws.write_some(false, asio::buffer(std::string(5, 'b')));
         ws.write_some(true, asio::buffer(std::string(1, 'c')));
       }},
  };
  // Runs in step with the session's own count, so a message missed or counted twice shows at the
  // case where it happens.
  int n = 0;
  for (const Case& c : cases) {
    c.send();
    boost::beast::flat_buffer reply;
    ws.read(reply);
    EXPECT_EQ(boost::beast::buffers_to_string(reply.data()), "skipped " + std::to_string(++n))
        << c.name;
  }
  ws.close(websocket::close_code::normal);
}

// Runs curl over cleartext HTTP/2 and returns "status body" of each response, one per line.
std::string curl_h2(const std::string& args) {
  // The arguments go into a shell command as they are, so the caller quotes what needs it. The
  // time limit turns a hung reply into a failed comparison, and -w adds status and protocol
  // version after the body.
  const std::string cmd =
      "curl -s --http2-prior-knowledge --max-time 20 -w ' %{http_code} %{http_version}\\n' " + args;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST_F(LiveServer, Http2PriorKnowledge) {
  // Skips the test where there is no curl, since without it each call would return an empty string
  // and look like a server fault.
  if (std::system("command -v curl > /dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(curl_h2(base + "/peer"), "127.0.0.1 200 2\n");
  EXPECT_EQ(curl_h2(base + "/echo -d abc"), "got 3 200 2\n");
  const auto big = dir_ / "upload.bin";
  std::ofstream(big, std::ios::binary) << std::string(kDefaultBodyLimit + 1, 'u');
  // The same upload draws two messages: /echo finds the excess while reading the body, /voice
  // refuses the declared length by itself.
  EXPECT_EQ(curl_h2(base + "/echo --data-binary @" + big.string()),
            "Failed to buffer the request body: length limit exceeded 413 2\n");
  EXPECT_EQ(curl_h2(base + "/voice --data-binary @" + big.string()),
            "length limit exceeded 413 2\n");
  EXPECT_EQ(curl_h2("-H 'Transfer-Encoding:' " + base + "/big.bin --data-binary @" + big.string()),
            " 405 2\n");
  // The 7 extra bytes are the line that curl adds, " 200 2" and a newline.
  EXPECT_EQ(curl_h2(base + "/big.bin").size(), big_file_.size() + 7);
  EXPECT_EQ(curl_h2(base + "/ws"), "Connection header did not include 'upgrade' 400 2\n");
  // A streamed body comes whole; an aborted one is reset once the client has read its headers
  // and the bytes before the abort (a reset that came with them lost them all, at times).
  EXPECT_EQ(curl_h2(base + "/stream"), "abcdef 200 2\n");
  for (int run = 0; run < 10; ++run) EXPECT_EQ(curl_h2(base + "/stream?abort"), "abcdef 200 2\n");
  // Only the small POST to /echo reached a counting handler; the oversized uploads to /echo and
  // /voice were refused before theirs ran.
  EXPECT_EQ(calls_, 1);
}

}  // namespace
}  // namespace zorvi::server
