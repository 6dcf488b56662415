#pragma once
// A text-to-speech streaming client as the benchmarks use it: it opens the WebSocket, sends its
// words one Text message each and then the end-of-text byte, and times the raw f32 audio that
// comes back until the server closes.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/bench_timing.h"

namespace zorvi::bench {

// What one stream gave, timed from the first word sent.
struct TtsStreamTimes {
  double first_audio_s = 0;  // time to the first audio message
  double last_audio_s = 0;   // time to the last one
  std::uint64_t frames = 0;  // audio messages received
  std::uint64_t samples = 0;
  std::string close_reason;  // the server's close status and reason when not a normal close

  double audio_s() const { return static_cast<double>(samples) / 24000.0; }
  // Wall time per second of audio, up to the last frame: below 1 is faster than real time.
  double real_time_factor() const { return samples == 0 ? 0 : last_audio_s / audio_s(); }
  // The server's time per model step once audio flows: each frame is one step.
  double step_ms() const {
    return frames < 2 ? 0
                      : 1000.0 * (last_audio_s - first_audio_s) / static_cast<double>(frames - 1);
  }
};

// Streams `words` to `target` (path and query, format "Pcm") on 127.0.0.1:`port`. Throws on a
// connection failure.
inline TtsStreamTimes stream_words(unsigned short port, const std::string& target,
                                   const std::vector<std::string>& words) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = asio::ip::tcp;

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", target);

  const auto t0 = Clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  ws.text(true);
  for (const auto& word : words) ws.write(asio::buffer(word));
  ws.binary(true);
  const std::uint8_t end_of_text = 0;
  ws.write(asio::buffer(&end_of_text, 1));

  TtsStreamTimes times;
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) break;
    if (ec) throw beast::system_error(ec);
    if (ws.got_text() || buffer.size() == 0) continue;
    const double now = seconds();
    if (times.frames == 0) times.first_audio_s = now;
    times.last_audio_s = now;
    ++times.frames;
    times.samples += buffer.size() / sizeof(float);
  }
  const auto& reason = ws.reason();
  if (reason.code != websocket::close_code::normal) {
    times.close_reason = std::to_string(static_cast<int>(reason.code)) + " " +
                         std::string(reason.reason.data(), reason.reason.size());
  }
  return times;
}

}  // namespace zorvi::bench
