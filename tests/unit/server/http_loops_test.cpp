// Where requests run on the runtime: quick routes (the static files) on the connection's own
// I/O loop, every other route and WebSocket session on the workers, so that a handler that
// blocks holds up no connection but its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "server/http/static_files.h"
#include "server/runtime/runtime.h"
#include "tests/unit/server/loopback_listener.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Sends `raw` and reads one reply to its end (header and Content-Length body).
std::string exchange(tcp::socket& s, const std::string& raw) {
  asio::write(s, asio::buffer(raw));
  asio::streambuf buf;
  const std::size_t head = asio::read_until(s, buf, "\r\n\r\n");
  std::string text(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("content-length: ");
  const std::size_t length = at < head ? std::stoul(text.substr(at + 16)) : 0;
  if (buf.size() < head + length) {
    asio::read(s, buf, asio::transfer_exactly(head + length - buf.size()));
  }
  return std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
}

TEST(HttpLoops, ABlockingHandlerHoldsUpNoStaticFile) {
  const fs::path dir = fs::temp_directory_path() / ("zorvi_loops_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "page.txt") << "plain";

  // One worker and one loop: both connections share the loop, the handler takes the worker.
  auto runtime = std::make_unique<Runtime>(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false}, finished{false};
  auto router = std::make_shared<Router>();
  router->get("/wait", [&, released](HttpRequest&) -> asio::awaitable<HttpResponse> {
    started = true;
    // Bounded so that a fault fails the test instead of hanging it.
    released.wait_for(std::chrono::seconds(20));
    finished = true;
    co_return HttpResponse::text(200, "done");
  });
  router->set_fallback(static_files_handler(dir), /*quick=*/true);
  std::optional<testing::LoopbackListener> listener;
  listener.emplace(*runtime, router);

  asio::io_context io;
  tcp::socket other(io);
  other.connect(listener->endpoint());
  EXPECT_TRUE(exchange(other, "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("plain"));

  tcp::socket waiting(io);
  waiting.connect(listener->endpoint());
  asio::write(waiting, asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string page = exchange(other, "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_TRUE(page.ends_with("\r\n\r\nplain")) << page;
  EXPECT_FALSE(finished);  // the page came while the handler held the worker

  release.set_value();
  asio::streambuf buf;
  asio::read_until(waiting, buf, "done");
  EXPECT_TRUE(finished);
  listener.reset();
  runtime.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorvi::server
