// Requests per second through the HTTP/1.1 front on loopback: a JSON route, a small static
// file and a 1 MiB static file, each with keep-alive clients on their own threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "bench/bench_usage.h"
#include "server/http/connection.h"
#include "server/http/static_files.h"
#include "server/runtime/runtime.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace zorvi::server;

namespace {

// One keep-alive client: sends `request` again and again until `stop`, counting replies.
void client(unsigned short port, const std::string& request, std::atomic<bool>& stop,
            std::atomic<long>& replies) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::streambuf buf;
  while (!stop) {
    asio::write(s, asio::buffer(request));
    const std::size_t head = asio::read_until(s, buf, "\r\n\r\n");
    std::string text(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head);
    buf.consume(head);
    const std::size_t at = text.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
    if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()));
    buf.consume(length);
    ++replies;
  }
}

double run(unsigned short port, const std::string& target, int clients, double seconds) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<long> replies{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] { client(port, request, stop, replies); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(replies) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; zorvi::bench::refuses_arguments(argc, argv, status)) return status;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "zorvi_bench_http_front";
  fs::create_directories(dir);
  std::ofstream(dir / "small.html") << "<p>hello</p>";
  std::ofstream(dir / "large.bin", std::ios::binary) << std::string(1 << 20, 'x');

  Runtime runtime(4);
  auto router = std::make_shared<Router>();
  router->get("/json", [](HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::with_type(200, "application/json", "[]");
  });
  router->set_fallback(static_files_handler(dir));
  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  asio::co_spawn(runtime.executor(), serve(acceptor, router), asio::detached);

  std::printf("%-14s %8s %14s %12s\n", "target", "clients", "requests/s", "MiB/s");
  const std::pair<const char*, double> targets[] = {
      {"/json", 2.0 / (1 << 20)}, {"/small.html", 12.0 / (1 << 20)}, {"/large.bin", 1.0}};
  for (const auto& [target, mib] : targets) {
    for (int clients : {1, 4}) {
      const double rate = run(port, target, clients, 1.5);
      std::printf("%-14s %8d %14.0f %12.1f\n", target, clients, rate, rate * mib);
    }
  }
  boost::system::error_code ec;
  acceptor.close(ec);
  fs::remove_all(dir);
  return 0;
}
