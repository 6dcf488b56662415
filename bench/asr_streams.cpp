// Streaming speech-to-text as clients see it: 1, 3, 4, 8 and 16 concurrent WebSocket connections to
// an in-process server (the runtime and router the worker runs, an "Asr" module per model, on
// 127.0.0.1 with an ephemeral port), each sending audio paced at real time, one 1920-sample
// "Audio" message (80 ms) every 80 ms followed by a "Marker" with the frame's number; on the demo
// speech-to-text model (extra heads, "delay" condition) and on the mid-size variant.
//
// What is measured, per connection and frame k:
// - step latency: from sending frame k to receiving the "Step" message of its model step. Each
//   connection owns a fresh state and every message holds exactly one frame, so frame k is model
//   step k + 1, the `step_idx` of its "Step". This spans the socket, the message decode, the
//   codec and model step and the send loop.
// - marker echo lag: from sending marker k to receiving its echo. A marker is echoed once the
//   model has taken `asr_delay_in_tokens` steps past it, so the lag is at least that many frames
//   of pacing (the delay is printed beside it) plus a step latency. Markers are sent after all
//   but the last `delay` frames, so every one of them is due.
// - real-time factor: for the slowest connection, the time from the start of its audio (one
//   frame before its first message: a live source sends a frame once it has been captured) to
//   its last "Step", over the audio's duration. Paced audio cannot go below 1.00; above it by
//   the last step's latency over the duration when the server keeps up, by more when it falls
//   behind. A run not finished 30 s after its audio ended is cut and its missing steps counted.
//
// Usage: asr_streams [--quick] [--threads N] [--models DIR] [--seconds S]
//   --models (or ZORVI_BENCH_MODELS): make_demo_models's output with --mid; without it the
//   models are written into a temporary folder first. --quick: the demo model with 1 and 4
//   connections and 2 s of audio. --seconds: audio per connection (default 6).

#include <ATen/ATen.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/kernel_pool.h"
#include "model/cpu_memory.h"
#include "model/testing/lm_weights.h"
#include "model/tokenizer.h"
#include "server/asr/asr_module.h"
#include "server/http/connection.h"
#include "server/http/router.h"
#include "server/protocol/msgpack_reader.h"
#include "server/protocol/msgpack_writer.h"
#include "server/runtime/runtime.h"

#include "bench/bench_models.h"
#include "bench/bench_options.h"
#include "bench/bench_timing.h"

namespace {

using namespace zorvi;
using namespace zorvi::server;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bench::Clock;

constexpr int64_t kFrame = 1920;
constexpr auto kFramePeriod = std::chrono::milliseconds(80);
constexpr const char* kKey = "bench-key";
constexpr uint64_t kAsrDelay = 3;
constexpr auto kGrace = std::chrono::seconds(30);

// What the client reads of the server's messages: the variant, and the numbers it times by.
constexpr msgpack::FieldDecl kIdField[] = {{"id", msgpack::FieldType::I64}};
constexpr msgpack::FieldDecl kStepField[] = {{"step_idx", msgpack::FieldType::I64}};
constexpr msgpack::VariantDecl kOutVariants[] = {
    {"Word", {}},         {"EndWord", {}}, {"Marker", kIdField},
    {"Step", kStepField}, {"Error", {}},   {"Ready", {}},
};
constexpr msgpack::MessageKind kOutMsg{"OutMsg", kOutVariants};
constexpr size_t kMarkerVariant = 2, kStepVariant = 3;

std::string bytes_of(const msgpack::Buffer& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string audio_msg(const float* pcm, size_t n) {
  msgpack::Buffer b;
  msgpack::write_message_start(b, 1, "Audio");
  msgpack::write_str(b, "pcm");
  msgpack::write_f32_list(b, std::vector<float>(pcm, pcm + n));
  return bytes_of(b);
}

std::string marker_msg(int64_t id) {
  msgpack::Buffer b;
  msgpack::write_message_start(b, 1, "Marker");
  msgpack::write_str(b, "id");
  msgpack::write_int(b, id);
  return bytes_of(b);
}

// Voiced-sounding audio, a different pitch per connection, cut into one message per frame.
std::vector<std::string> audio_messages(int frames, int client) {
  const at::Tensor t = at::arange(int64_t{frames} * kFrame, at::kDouble) / 24000.0;
  const double f0 = 110.0 + 9.0 * client;
  at::Tensor x = at::zeros_like(t);
  for (int h = 1; h <= 4; ++h) x = x + at::sin(2 * M_PI * h * f0 * t) / h;
  const at::Tensor pcm =
      (0.1 * x * (0.6 + 0.4 * at::sin(2 * M_PI * 3.0 * t))).to(at::kFloat).contiguous();
  std::vector<std::string> out;
  for (int k = 0; k < frames; ++k)
    out.push_back(audio_msg(pcm.data_ptr<float>() + k * kFrame, kFrame));
  return out;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One connection's timeline; touched only from the client thread.
struct Client {
  std::vector<std::string> frames;
  int markers = 0;  // markers follow frames 0 .. markers - 1
  std::vector<std::optional<Clock::time_point>> frame_sent, step_seen, marker_sent, marker_seen;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  bool done = false;
  std::string error;

  bool complete() const {
    for (const auto& t : step_seen)
      if (!t) return false;
    for (int i = 0; i < markers; ++i)
      if (!marker_seen[static_cast<size_t>(i)]) return false;
    return true;
  }
};

asio::awaitable<void> send_paced(Client& c, Clock::time_point start) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (size_t k = 0; k < c.frames.size() && !c.done; ++k) {
    timer.expires_at(start + kFramePeriod * static_cast<int64_t>(k));
    co_await timer.async_wait(asio::use_awaitable);
    c.frame_sent[k] = Clock::now();
    co_await c.ws->async_write(asio::buffer(c.frames[k]), asio::use_awaitable);
    if (static_cast<int>(k) < c.markers) {
      c.marker_sent[k] = Clock::now();
      co_await c.ws->async_write(asio::buffer(marker_msg(static_cast<int64_t>(k))),
                                 asio::use_awaitable);
    }
  }
}

asio::awaitable<void> receive(Client& c) {
  beast::flat_buffer buffer;
  while (!c.complete()) {
    buffer.clear();
    co_await c.ws->async_read(buffer, asio::use_awaitable);
    const auto now = Clock::now();
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    const auto msg = msgpack::read_tagged_message(kOutMsg, {data, buffer.size()});
    const auto value = [&] { return std::get<std::int64_t>(msg.fields[0]); };
    if (msg.variant == kStepVariant) {
      const int64_t k = value() - 1;
      if (k >= 0 && k < static_cast<int64_t>(c.step_seen.size())) c.step_seen[k] = now;
    } else if (msg.variant == kMarkerVariant) {
      const int64_t k = value();
      if (k >= 0 && k < c.markers) c.marker_seen[k] = now;
    }
  }
}

asio::awaitable<void> run_client(Client& c, tcp::endpoint server, std::string path,
                                 Clock::time_point start) {
  try {
    c.ws.emplace(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(*c.ws).async_connect(server, asio::use_awaitable);
    c.ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("varnok-api-key", kKey); }));
    co_await c.ws->async_handshake("127.0.0.1", path, asio::use_awaitable);
    c.ws->binary(true);
    asio::co_spawn(co_await asio::this_coro::executor, send_paced(c, start), asio::detached);
    co_await receive(c);
    c.done = true;
    co_await c.ws->async_close(websocket::close_code::normal, asio::use_awaitable);
  } catch (const std::exception& e) {
    c.done = true;
    if (!c.complete()) c.error = e.what();
  }
}

struct Row {
  std::string model;
  int connections = 0;
  double step_p50 = 0, step_p95 = 0, marker_p50 = 0, marker_p95 = 0, rtf = 0;
  size_t missing = 0;
  std::string error;
};

Row run_streams(const std::string& model, const std::string& path, tcp::endpoint server,
                int connections, int frames) {
  asio::io_context io;  // outlives the clients' sockets
  std::vector<Client> clients(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    auto& c = clients[static_cast<size_t>(i)];
    c.frames = audio_messages(frames, i);
    c.markers = frames - static_cast<int>(kAsrDelay);
    const auto n = static_cast<size_t>(frames);
    c.frame_sent.resize(n);
    c.step_seen.resize(n);
    c.marker_sent.resize(n);
    c.marker_seen.resize(n);
  }
  // Connections start together, a little ahead of their first frame.
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  for (auto& c : clients) asio::co_spawn(io, run_client(c, server, path, start), asio::detached);
  asio::steady_timer deadline(io, start + kFramePeriod * frames + kGrace);
  bool cut = false;
  deadline.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    cut = true;
    for (auto& c : clients) {
      c.done = true;
      boost::system::error_code ignored;  // a client that ended may have closed it already
      if (c.ws) beast::get_lowest_layer(*c.ws).socket().close(ignored);
    }
  });
  std::thread client_thread([&] {
    // Ends when every client has finished; the deadline is then cancelled.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer poll(co_await asio::this_coro::executor);
          for (;;) {
            bool all = true;
            for (const auto& c : clients) all = all && (c.done || c.complete());
            if (all) break;
            poll.expires_after(std::chrono::milliseconds(20));
            co_await poll.async_wait(asio::use_awaitable);
          }
          deadline.cancel();
        },
        asio::detached);
    io.run();
  });
  client_thread.join();

  Row row{model, connections};
  if (cut) row.error = "cut at the deadline";
  std::vector<double> steps, markers;
  for (const auto& c : clients) {
    if (!c.error.empty() && row.error.empty()) row.error = c.error;
    std::optional<Clock::time_point> first = c.frame_sent[0], last;
    for (size_t k = 0; k < c.step_seen.size(); ++k) {
      if (c.frame_sent[k] && c.step_seen[k]) {
        steps.push_back(ms_between(*c.frame_sent[k], *c.step_seen[k]));
        last = c.step_seen[k];
      } else {
        ++row.missing;
      }
    }
    for (int k = 0; k < c.markers; ++k) {
      const auto i = static_cast<size_t>(k);
      if (c.marker_sent[i] && c.marker_seen[i])
        markers.push_back(ms_between(*c.marker_sent[i], *c.marker_seen[i]));
    }
    if (first && last) {
      const double audio_ms = static_cast<double>(frames) * 80.0;
      row.rtf = std::max(row.rtf, (ms_between(*first, *last) + 80.0) / audio_ms);
    }
  }
  row.step_p50 = bench::percentile(steps, 0.5);
  row.step_p95 = bench::percentile(steps, 0.95);
  row.marker_p50 = bench::percentile(markers, 0.5);
  row.marker_p95 = bench::percentile(markers, 0.95);
  return row;
}

struct RemoveOnExit {
  std::filesystem::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// An "Asr" module as the demo configuration sets one up: greedy, a "delay" condition of 0.5 s.
std::shared_ptr<asr::AsrModule> make_module(const std::filesystem::path& dir,
                                            const std::string& lm_file, const LmConfig& model,
                                            const Config& server) {
  AsrModuleConfig cfg;
  cfg.lm_model_file = (dir / lm_file).string();
  cfg.text_tokenizer_file = (dir / "tokenizer.model").string();
  cfg.audio_tokenizer_file = (dir / "codec.safetensors").string();
  cfg.model = model;
  cfg.asr_delay_in_tokens = kAsrDelay;
  cfg.conditioning_delay = 0.5f;
  cfg.temperature = 0.0;
  auto module = asr::AsrModule::create(cfg, server, c10::Device(c10::kCPU));
  module->warmup();
  return module;
}

}  // namespace

int main(int argc, char** argv) {
  zorvi::configure_cpu_thread_pools();  // --threads may set both again
  zorvi::keep_step_memory_in_heap();
  bench::SharedOptions options;
  double seconds = 6.0;
  for (int i = 1; i < argc; ++i) {
    if (bench::take_shared_option(argc, argv, i, options)) {
      continue;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::clamp(std::atof(argv[++i]), 1.0, 600.0);
    } else {
      return bench::usage(argv[0], " [--quick] [--threads N] [--models DIR] [--seconds S]",
                          argv[i]);
    }
  }
  const bool quick = options.quick;
  const std::string& models_dir = options.models_dir;
  if (quick) seconds = 2.0;
  const int frames = static_cast<int>(std::lround(seconds * 12.5));
  try {
    const auto files = bench::BenchModels::find_or_make(models_dir, "mid-stt.safetensors");
    std::string log_tmpl =
        (std::filesystem::temp_directory_path() / "zorvi-bench-asr-logs-XXXXXX").string();
    if (::mkdtemp(log_tmpl.data()) == nullptr) throw Error("cannot create a temporary folder");
    const std::filesystem::path log_dir = log_tmpl;
    // Declared before the runtime, so removed after it has stopped: sessions that end after
    // their clients write their log pairs until then.
    const RemoveOnExit remove_logs{log_dir};

    auto config = std::make_shared<Config>();
    config->authorized_ids = {kKey};
    config->log_dir = log_dir.string();
    config->instance_name = "bench";

    struct Target {
      std::string name, path;
      std::shared_ptr<asr::AsrModule> module;
    };
    std::vector<Target> targets;
    {
      c10::InferenceMode inference;
      const uint64_t pieces = Tokenizer::load(files.dir() / "tokenizer.model").vocab_size();
      targets.push_back({"demo stt", "/api/asr-demo",
                         make_module(files.dir(), "lm-stt.safetensors",
                                     testing::demo_stt_config(pieces, true), *config)});
      if (!quick) {
        targets.push_back(
            {"mid-size stt", "/api/asr-mid",
             make_module(files.dir(), "mid-stt.safetensors",
                         testing::mid_size_config(testing::MidSizeVariant::SpeechToText),
                         *config)});
      }
    }

    Runtime runtime;
    auto router = std::make_shared<Router>();
    for (const auto& t : targets) {
      router->websocket(t.path, t.module->handlers(ModuleState{t.module, config}).websocket);
    }
    tcp::acceptor acceptor(runtime.executor(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(runtime.executor(), serve(acceptor, router), asio::detached);
    const tcp::endpoint server = acceptor.local_endpoint();

    std::vector<Row> rows;
    const std::vector<int> counts =
        quick ? std::vector<int>{1, 4} : std::vector<int>{1, 3, 4, 8, 16};
    for (const auto& t : targets) {
      for (int n : counts) {
        rows.push_back(run_streams(t.name, t.path, server, n, frames));
        std::fprintf(stderr, "%s x %d: step p95 %.1f ms\n", t.name.c_str(), n,
                     rows.back().step_p95);
      }
    }
    // Closed on a runtime thread and waited for: the acceptor is destroyed when this scope
    // ends, and closing it after that failed with "close: Bad file descriptor".
    std::promise<void> closed;
    asio::post(runtime.executor(), [&] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();

    std::printf(
        "WebSocket clients on 127.0.0.1, %.1f s of audio each paced at real time, "
        "asr delay %lu steps, %zu runtime workers, %d intra-op threads, %s\n",
        static_cast<double>(frames) * 0.08, static_cast<unsigned long>(kAsrDelay),
        runtime.num_workers(), zorvi::kernels::kernel_threads(),
        bench::load_average_text().c_str());
    std::printf(
        "\n| model | connections | step latency p50 ms | step latency p95 ms | marker echo "
        "lag p50 ms | marker echo lag p95 ms | real-time factor (slowest) | missing "
        "steps |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows) {
      std::printf("| %s | %d | %.1f | %.1f | %.1f | %.1f | %.3f | %zu%s%s |\n", r.model.c_str(),
                  r.connections, r.step_p50, r.step_p95, r.marker_p50, r.marker_p95, r.rtf,
                  r.missing, r.error.empty() ? "" : ": ", r.error.c_str());
    }
  } catch (...) {
    std::fprintf(stderr, "Error: %s\n", current_error_full().c_str());
    return 1;
  }
  return 0;
}
