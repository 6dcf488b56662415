// Codec relay fan-out through the real server: one producer feeds a room of N listeners
// (1, 10, 50, 200, 1000) over WebSocket on 127.0.0.1, in-process, first at real time (one
// Codes frame per 80 ms), then as fast as the server takes them. Every row uses a fresh room.
// The table gives what the listeners received (frames and bytes per second, frames lost), the
// latency from a Codes frame sent to its Audio frame received, the producer's time per frame
// at full speed (one decode and one encode, whatever N), and the server's CPU time.
//
// Usage: relay_fanout [--quick] [--seconds S] [--models DIR] [--threads N]
//   --seconds: length of each real-time run (default 60; --quick: 10 and up to 200 listeners).
//   --models DIR (or ZORVI_BENCH_MODELS): the files of make_demo_models; without either, they
//   are written into a temporary folder.

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "model/kernel_pool.h"
#include "server/http/connection.h"
#include "server/logging/log.h"
#include "server/modules/module.h"
#include "server/relay/yeno_module.h"
#include "server/runtime/runtime.h"

#include "bench/bench_usage.h"
#include "bench/bench_options.h"
#include "bench/bench_run.h"
#include "bench/bench_timing.h"
#include "bench/demo_model_files.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace zorvi;
using namespace zorvi::server;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Also fixes the length of a real-time run: main divides the run's milliseconds by it, so 60 s
// gives 750 frames.
constexpr auto kFramePeriod = std::chrono::milliseconds(80);
constexpr int kClientThreads = 4;
constexpr const char* kClientThreadName = "bench-client";
constexpr const char* kKey = "bench-key";
const std::vector<int> kListenerCounts = {1, 10, 50, 200, 1000};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// CPU seconds of this process's threads, less the benchmark's own clients.
double server_cpu_seconds() {
  // The kernel reports utime and stime in clock ticks, so their sum is divided by this to give
  // seconds.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself hold spaces or parentheses, so it runs
    // from the first opening one to the last closing one. Splitting the whole line on spaces would
    // shift the later fields.
    const auto open = line.find('('), close = line.rfind(')');
    // A thread that ended after the directory was listed gives an empty line here and is skipped.
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) == kClientThreadName) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // The text after the name starts at field 3 of the stat line, hence the first index; user time
    // is field 14 and system time field 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / tick;
  }
  return total;
}

// The server's warnings and errors, shown as they come: a run that failed must not pass for a
// fast one.
class ProblemLog : public log::Dispatcher {
 public:
  log::LevelFilter max_level() const override { return log::LevelFilter(log::Level::Warn); }
  void dispatch(const log::Record& record) override {
    const std::string* err = record.field("err");
    std::fprintf(stderr, "server: %s%s%s\n", record.message.c_str(), err ? ": " : "",
                 err ? err->c_str() : "");
  }
};

// What one listener received: the arrival of each Audio frame, by the frame's index in the
// room's stream (read from its first Ogg page's sequence number).
struct Listener {
  // run_room sizes both vectors to the number of frames before the coroutine starts, and listen
  // never grows them. An entry of arrived means something only where got is true.
  std::vector<Clock::time_point> arrived;
  std::vector<bool> got;
  std::uint64_t bytes = 0;
  std::atomic<bool> ready{false};
  // Set last by listen, so a thread that reads it as true also sees the coroutine's writes to the
  // plain fields above.
  std::atomic<bool> done{false};
};

// An Ogg page keeps its sequence number in the 4 bytes at offset 18, and the message's type byte
// comes before the page, so 1 + 18 + 4 = 23 bytes are needed. A shorter frame gives 0, which
// listen then drops because it is below 2.
std::uint32_t first_page_sequence(const std::string& frame) {
  std::uint32_t seq = 0;
  if (frame.size() >= 23) std::memcpy(&seq, frame.data() + 1 + 18, 4);
  return seq;
}

// The Listener must outlive the coroutine, which holds only a reference. The target is taken by
// value because the caller passes a temporary string that is gone before the coroutine first
// resumes.
asio::awaitable<void> listen(Listener& me, unsigned short port, std::string target) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  // Errors come back as values instead of exceptions, so every failure falls through to the two
  // flags at the end.
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  auto [cec] = co_await ws.next_layer().async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kNoThrow);
  if (!cec) {
    auto [hec] = co_await ws.async_handshake("127.0.0.1", target, kNoThrow);
    if (!hec) {
      me.ready = true;
      beast::flat_buffer buffer;
      int message = 0;
      for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
        if (ec) break;
        // Taken before the copy and the parsing, so the client's own work on this frame stays out
        // of its latency.
        const auto now = Clock::now();
        const std::string frame = beast::buffers_to_string(buffer.data());
        if (message++ < 2 || frame.empty()) continue;  // the Handshake and the header
        if (frame[0] == 2) break;                      // the producer's end mark
        if (frame[0] != 1) continue;                   // Pings
        me.bytes += frame.size();
        const std::uint32_t seq = first_page_sequence(frame);
        // Each Audio frame advances the sequence by two, and the first one starts at 2: 2 gives
        // index 0, 4 gives 1, 10 gives 4. Lower numbers map to got.size(), which the range check
        // below rejects along with anything past the expected frames.
        const std::size_t index = seq >= 2 ? (seq - 2) / 2 : me.got.size();
        if (index < me.got.size()) {
          me.got[index] = true;
          me.arrived[index] = now;
        }
      }
    }
  }
  // Reached on a failed connect or handshake too, so run_room does not sit out its time limits for
  // a listener that never joined; all of its frames then count as lost.
  me.ready = true;
  me.done = true;
}

// A blocking client for the producer: Codes frames of 8 seeded codes, then the end mark.
class Producer {
 public:
  Producer(unsigned short port, const std::string& target) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", target);
    ws_.binary(true);
  }
  void send_codes(std::mt19937& rng) {
    // One type byte, then eight 32-bit codes at offsets 1, 5, up to 29, each from 0 to 2047.
    std::string frame(1 + 32, '\0');
    frame[0] = 9;
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t code = rng() % 2048;
      std::memcpy(frame.data() + 1 + 4 * i, &code, 4);
    }
    // Blocks until the whole message is written to the socket, so at full speed a server that
    // reads slowly holds the producer back.
    ws_.write(asio::buffer(frame));
  }
  void send_end() {
    // The literal is split because a hex escape takes every hex digit that follows: joined, the e
    // of "end" would become part of the escape and change the type byte.
    ws_.write(
        asio::buffer(std::string("\x02"
                                 "end")));
  }
  // However the server ends it: the producer is done.
  void close() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

 private:
  // Declared before the stream, which is built on it. It is never run, since the producer uses
  // only blocking calls.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

struct Row {
  std::string mode;
  int listeners = 0;
  int frames = 0;
  double seconds = 0;
  double frames_per_s = 0, mb_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  std::uint64_t lost = 0;
  double producer_ms = 0;  // full speed only
  // Relative to one core, so 120 CPU seconds in a 60 s run show as 200.
  double server_cpu_pct = 0;
};

class Clients {
 public:
  // The work guard keeps run() from returning while no listener exists, both before the first room
  // and between rooms.
  Clients() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < kClientThreads; ++i) {
      threads_.emplace_back([this] {
        // server_cpu_seconds recognises the client threads by this name, so without it their time
        // would be charged to the server.
        pthread_setname_np(pthread_self(), kClientThreadName);
        io_.run();
      });
    }
  }
  ~Clients() {
    // Stopping the context makes run() return even with listeners still pending; the threads are
    // joined before the context they use is destroyed.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls every 5 ms and returns false once the limit has passed. The predicate is tested first, so
// a condition that already holds costs no sleep.
template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs one room from start to end: connects the listeners, waits for them, connects the producer,
// sends the frames and the end mark, waits for the listeners to finish, then reduces their records
// to a Row. The room must be among those main puts in the relay's configuration.
Row run_room(Clients& clients, unsigned short port, const std::string& room, int listeners,
             int frames, bool real_time) {
  // Held by pointer so that each Listener keeps its address while the vector grows; the running
  // coroutines refer to them.
  std::vector<std::unique_ptr<Listener>> all;
  for (int i = 0; i < listeners; ++i) {
    auto l = std::make_unique<Listener>();
    l->arrived.resize(static_cast<std::size_t>(frames));
    l->got.assign(static_cast<std::size_t>(frames), false);
    // The context runs on several threads; a strand per listener keeps the steps of one connection
    // from overlapping.
    asio::co_spawn(asio::make_strand(clients.io()), listen(*l, port, "/relay?room_id=" + room),
                   asio::detached);
    all.push_back(std::move(l));
  }
  // A listener that joined after the first frame would miss it and show a loss the server did not
  // cause.
  wait_until(
      [&] { return std::all_of(all.begin(), all.end(), [](auto& l) { return l->ready.load(); }); },
      std::chrono::seconds(60));

  std::vector<Clock::time_point> sent(static_cast<std::size_t>(frames));
  // Seeded by the listener count, so the real-time and full-speed rows of one N begin with the
  // same codes.
  std::mt19937 rng(static_cast<unsigned>(listeners));
  Producer producer(port, "/relay/send?auth_id=" + std::string(kKey) + "&room_id=" + room);
  // Read after the producer has connected, so connection setup counts in neither the CPU time nor
  // the elapsed time.
  const double cpu0 = server_cpu_seconds();
  const auto t0 = Clock::now();
  for (int f = 0; f < frames; ++f) {
    // Each frame is due at a fixed offset from the start, frame 10 at 800 ms, so one late frame
    // does not push back those after it.
    if (real_time) std::this_thread::sleep_until(t0 + f * kFramePeriod);
    sent[static_cast<std::size_t>(f)] = Clock::now();
    producer.send_codes(rng);
  }
  producer.send_end();
  wait_until(
      [&] { return std::all_of(all.begin(), all.end(), [](auto& l) { return l->done.load(); }); },
      std::chrono::seconds(120));
  const auto t1 = Clock::now();
  const double cpu = server_cpu_seconds() - cpu0;
  producer.close();

  Row row;
  row.mode = real_time ? "real time" : "full speed";
  row.listeners = listeners;
  row.frames = frames;
  row.seconds = seconds_between(t0, t1);
  std::vector<double> latency;
  std::uint64_t received = 0, bytes = 0;
  Clock::time_point last = t0;
  for (const auto& l : all) {
    bytes += l->bytes;
    for (int f = 0; f < frames; ++f) {
      if (!l->got[static_cast<std::size_t>(f)]) continue;
      ++received;
      latency.push_back(1000 * seconds_between(sent[static_cast<std::size_t>(f)],
                                               l->arrived[static_cast<std::size_t>(f)]));
      last = std::max(last, l->arrived[static_cast<std::size_t>(f)]);
    }
  }
  // Ends at the last arrival, not at t1, so the wait for the end mark does not dilute the rates.
  // The floor avoids a division by zero when nothing arrived.
  const double span = std::max(1e-9, seconds_between(t0, last));
  row.frames_per_s = static_cast<double>(received) / span;
  row.mb_per_s = static_cast<double>(bytes) / span / 1e6;
  row.p50_ms = bench::percentile(latency, 0.5);
  row.p99_ms = bench::percentile(latency, 0.99);
  // With 50 listeners and 400 frames, 20000 deliveries are due; 19990 received means 10 lost. An
  // index counts once per listener, so the difference cannot go below zero.
  row.lost = static_cast<std::uint64_t>(listeners) * static_cast<std::uint64_t>(frames) - received;
  // At full speed the server is never idle: the first listener's last frame marks the end of
  // the producer's work, whatever the others' losses.
  if (!real_time && !all.empty()) {
    // Ends as the arrival of the highest index received: 400 frames finished after 2 s give 5 ms
    // each. If the first listener got nothing it stays at t0, and the table shows a dash.
    Clock::time_point end = t0;
    for (int f = 0; f < frames; ++f)
      if (all[0]->got[static_cast<std::size_t>(f)])
        end = all[0]->arrived[static_cast<std::size_t>(f)];
    row.producer_ms = 1000 * seconds_between(t0, end) / frames;
  }
  row.server_cpu_pct = 100 * cpu / std::max(1e-9, row.seconds);
  return row;
}

// Both ends of every connection live in this process, so 1000 listeners need more than 2000
// descriptors, above a common soft limit of 1024.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  configure_cpu_thread_pools();
  keep_step_memory_in_heap();
  bench::SharedOptions options;
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (bench::take_shared_option(argc, argv, i, options)) continue;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      // Text that is not a number reads as 0 and becomes 1.
      seconds = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    return bench::usage(argv[0], " [--quick] [--seconds S] [--models DIR] [--threads N]", argv[i]);
  }
  // Applied after all arguments are read, so it caps --seconds whatever their order, while a
  // shorter length is kept.
  if (options.quick) seconds = std::min(seconds, 10);
  if (options.models_dir.empty()) {
    // Consulted only when --models gave nothing; an empty variable counts as unset.
    if (const char* env = std::getenv("ZORVI_BENCH_MODELS"); env != nullptr && *env != '\0')
      options.models_dir = env;
  }
  raise_open_file_limit();
  log::install_global(std::make_shared<ProblemLog>());

  std::vector<int> counts = kListenerCounts;
  if (options.quick) counts.erase(std::remove(counts.begin(), counts.end(), 1000), counts.end());
  const int real_time_frames = static_cast<int>(seconds * 1000 / kFramePeriod.count());
  const int full_speed_frames = options.quick ? 100 : 400;

  std::vector<Row> rows;
  const int status = bench::run_reporting_errors([&] {
    // Declared first so that it is destroyed last, after the runtime and the clients.
    const bench::ScratchDir scratch_dir("zorvi-bench-relay");
    const fs::path& scratch = scratch_dir.path();
    const fs::path models =
        options.models_dir.empty() ? scratch / "models" : fs::path(options.models_dir);
    if (options.models_dir.empty()) bench::make_models(models, false);
    auto config = std::make_shared<Config>();
    config->log_dir = scratch.string();
    // The same key the producer sends as auth_id.
    config->authorized_ids = {kKey};

    YenoModuleConfig relay;
    relay.audio_tokenizer_file = (models / "codec.safetensors").string();
    // These names must match the ones passed to run_room below.
    relay.rooms.push_back("warm-up");
    for (const char* mode : {"rt", "fs"})
      for (int n : counts) relay.rooms.push_back(std::string(mode) + std::to_string(n));

    Runtime runtime;
    const auto module =
        runtime.block_on([&]() -> asio::awaitable<std::shared_ptr<relay::YenoModule>> {
          co_return relay::YenoModule::create(relay, at::kCPU, Runtime::current().executor());
        }());
    Module entry{ModuleKind::Yeno, "", "/relay/send", "/relay", module};
    auto router = std::make_shared<Router>(module_router(entry, config));
    // Port 0 lets the system pick a free one, which is read back for the clients.
    tcp::acceptor acceptor(runtime.executor(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    asio::co_spawn(runtime.executor(), serve(acceptor, router), asio::detached);

    Clients clients;
    // Its Row is dropped, so the costs of first use stay out of the table.
    run_room(clients, port, "warm-up", 1, 25, false);
    // Real-time and full-speed rows taken in turn for each N, so both see the same machine.
    for (int n : counts) {
      std::fprintf(stderr, "%d listener(s), real time for %d s ...\n", n, seconds);
      rows.push_back(run_room(clients, port, "rt" + std::to_string(n), n, real_time_frames, true));
      std::fprintf(stderr, "%d listener(s), full speed ...\n", n);
      rows.push_back(
          run_room(clients, port, "fs" + std::to_string(n), n, full_speed_frames, false));
    }
    boost::system::error_code ec;
    acceptor.close(ec);
    return 0;
  });
  if (status != 0) return status;

  std::printf("intra-op threads %d, %s on %u cores; clients in-process on %d threads\n",
              zorvi::kernels::kernel_threads(), bench::load_average_text().c_str(),
              std::thread::hardware_concurrency(), kClientThreads);
  std::printf(
      "\n| mode | listeners | frames sent | delivered frames/s | MB/s | latency p50 ms | "
      "latency p99 ms | frames lost | producer ms/frame | server CPU %% |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    char producer[32] = "-";
    if (r.producer_ms > 0) std::snprintf(producer, sizeof producer, "%.2f", r.producer_ms);
    std::printf("| %s | %d | %d | %.0f | %.2f | %.2f | %.2f | %llu | %s | %.0f |\n", r.mode.c_str(),
                r.listeners, r.frames, r.frames_per_s, r.mb_per_s, r.p50_ms, r.p99_ms,
                static_cast<unsigned long long>(r.lost), producer, r.server_cpu_pct);
  }
  return 0;
}
