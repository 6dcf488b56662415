/*
 * Builds everything a streaming test needs inside one process. tiny_tts_module writes small weight
 * files below a scratch root, loads them back and assembles a module. TtsStreamServer puts that
 * module behind a router on a loopback listener. stream_words and try_upgrade then act as the
 * client on the calling thread. The server and stream_target rely on the same key, and the module
 * and stream_target on the same voice name, so these have to change together. After a session,
 * wait_until_free tells when the module can be used or its logs read.
 */
#pragma once
// A `tts` module over tiny random-weight models served on a loopback port, and a blocking
// WebSocket client for its streaming route.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "model/testing/codec_weights.h"
#include "model/testing/lm_weights.h"
#include "model/testing/random_weights.h"
#include "server/http/connection.h"
#include "server/http/router.h"
#include "server/runtime/runtime.h"
#include "tests/unit/server/loopback_listener.h"
#include "server/tts/tts_module.h"
#include "tts_test_support.h"

namespace zorvi::server::testing {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// This width is shared by the conditioner, its weight tensors, the generation config and the last
// axis of the preloaded voice, so it must not be changed in one of them alone.
inline constexpr std::int64_t kStreamCrossDim = 8;
inline constexpr std::int64_t kStreamSpeakers = 2;
// The language model's codebooks, the depformer's slices and the codec's codebooks all take this
// count, so each code the model emits has a codebook to be decoded with.
inline constexpr std::int64_t kStreamCodebooks = 4;
inline constexpr const char* kStreamKey = "k1";
inline constexpr std::uint64_t kStreamStepCap = 100;

struct TinyTtsOptions {
  // The model's audio codes run up to this many times the codec's bins: above 1 most codes
  // cannot be decoded, so the model loop fails at its first audio frame.
  std::int64_t audio_vocab_factor = 1;
  // The designated initializer sets the end pause to zero, and the other timings keep the defaults
  // of TtsStreamTimings.
  TtsStreamTimings timings{.end_pause = std::chrono::milliseconds(0)};
};

inline TtsGenerationConfig tiny_tts_generation() {
  TtsGenerationConfig g;
  g.acoustic_delay = 2;
  g.text_audio_delay_in_tokens = 2;
  g.extra_steps = 3;
  g.text_eop_token = 0;
  g.text_bos_token = 1;
  g.text_pad_token = 3;
  // Id 40 is one past the tokenizer's ids 0 to 39. It therefore fits the input vocabulary of 41
  // set in tiny_tts_module but not the output vocabulary of 40.
  g.text_start_token = 40;
  g.max_consecutive_pads = 10;
  g.speaker_cond_duration_s = 1.0;
  g.speaker_cond_dim = kStreamCrossDim;
  g.speaker_cond_n_speakers = kStreamSpeakers;
  return g;
}

// One module with the preloaded voice "calm", logging below `root`/logs.
inline std::shared_ptr<TtsModule> tiny_tts_module(const fs::path& root,
                                                  const TinyTtsOptions& options = {}) {
  zorvi::testing::SmallLmOptions lm_options;
  lm_options.audio_codebooks = kStreamCodebooks;
  lm_options.depformer_slices = kStreamCodebooks;
  lm_options.cross_attention = true;
  lm_options.conditioners = true;
  LmConfig lm = zorvi::testing::small_lm_config(lm_options);
  lm.text_in_vocab_size = 41;  // every piece of the tokenizer, and the start token
  lm.text_out_vocab_size = 40;
  const YenoConfig codec = zorvi::testing::narrow_standard_yeno_config(kStreamCodebooks);
  // The one entry added here is taken off again when Parts is filled, so the module sees bins
  // times factor: exactly the codec's bins at factor 1, four times as many at factor 4.
  lm.audio_vocab_size =
      static_cast<std::uint64_t>(codec.codebook_bins * options.audio_vocab_factor) + 1;

  fs::create_directories(root / "logs");
  fs::create_directories(root / "voices");
  zorvi::testing::WeightList tensors;
  zorvi::testing::add_lm_tensors(tensors, lm);
  // The conditioner's tensors join the language model's list and land in the same file, which is
  // why lm_weights below serves both.
  zorvi::testing::add_speaker_conditioner_tensors(tensors, kStreamCrossDim, codec.seanet.dimension);
  // The fixed seeds, 5 here and 6 for the codec, keep the weights the same from run to run.
  zorvi::testing::write_random_weights(root / "lm.safetensors", tensors, 5);
  zorvi::testing::write_random_codec(root / "codec.safetensors", codec, 6);
  // Two codecs are created below, one inside the conditioner and one for the synthesis, and each
  // call opens the file anew for one of them.
  const auto codec_weights = [&] {
    return ModelWeights::open(root / "codec.safetensors", at::kFloat, at::kCPU);
  };
  const ModelWeights lm_weights = ModelWeights::open(root / "lm.safetensors", at::kFloat, at::kCPU);
  SpeakerWavsConditioner conditioner(Yeno::create(codec, codec_weights()), kStreamCrossDim,
                                     kStreamSpeakers, at::kFloat, lm_weights);
  VoiceTable voices;
  // The voice has as many frames as the conditioner's no-voice source, because guidance stacks the
  // two along the batch axis and needs equal shapes.
  voices.emplace("calm",
                 at::randn({1, kStreamSpeakers * kEmptySourceFramesPerSpeaker, kStreamCrossDim},
                           at::TensorOptions().dtype(at::kFloat)));
  return std::make_shared<TtsModule>(TtsModule::Parts{
      .lm_model = MultistreamLm(lm, lm_weights),
      .audio_tokenizer = Yeno::create(codec, codec_weights()),
      .speaker_conditioner = std::move(conditioner),
      .speaker_sample_rate = 24000,
      .text_tokenizer = tiny_tokenizer(),
      .voices = std::move(voices),
      .generation = tiny_tts_generation(),
      .text_vocab_size = lm.text_out_vocab_size,
      .audio_vocab_size = lm.audio_vocab_size - 1,
      .instance_name = "main",
      .log_dir = root / "logs",
      .voice_dir = root / "voices",
      .max_seq_len_cap = kStreamStepCap,
      .stream_timings = options.timings,
  });
}

// The module's streaming route on 127.0.0.1, on a runtime of two workers.
class TtsStreamServer {
 public:
  // The parameter has been moved from by the time the router is built, so router_for gets the
  // member.
  explicit TtsStreamServer(std::shared_ptr<TtsModule> module)
      : module_(std::move(module)), listener_(runtime_, router_for(module_)) {}

  tcp::endpoint endpoint() const { return listener_.endpoint(); }
  TtsModule& module() { return *module_; }

  // Polls until no synthesis holds the module (the session wrote its log and let go); false
  // when that has not happened within `limit`, which only bounds a failing test.
  bool wait_until_free(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (module_->synthesis_lock().try_acquire()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  // Static because it runs in the constructor's initializer list, before the object is complete.
  static std::shared_ptr<Router> router_for(const std::shared_ptr<TtsModule>& module) {
    auto config = std::make_shared<Config>();
    // This is the one authorized id, and stream_target puts the same one in its query.
    config->authorized_ids = {kStreamKey};
    auto router = std::make_shared<Router>();
    router->websocket("/tts_streaming", module->handlers(ModuleState{module, config}).websocket);
    return router;
  }

  // Declaration order matters: the listener is built from the runtime and from a router made of
  // module_, so both must come first. Destruction runs backwards and ends the listener before the
  // runtime it works on.
  std::shared_ptr<TtsModule> module_;
  // The client functions block the test's thread, so the server has to make progress on workers of
  // its own.
  Runtime runtime_{2};
  testing::LoopbackListener listener_;
};

struct StreamReply {
  std::vector<std::string> messages;  // the Binary messages, in order
  std::uint16_t close_code = 0;
  std::string close_reason;
};

// The query is appended as it is, so its values must already be URL-encoded: "x=1" gives
// "/tts_streaming?auth_id=k1&voice=calm&x=1".
inline std::string stream_target(const std::string& query) {
  return "/tts_streaming?auth_id=" + std::string(kStreamKey) + "&voice=calm&" + query;
}

// Sends `texts`, then (when `end_text`) the Binary [0], and reads until the server closes.
inline StreamReply stream_words(const tcp::endpoint& server, const std::string& target,
                                const std::vector<std::string>& texts, bool end_text = true) {
  // The context is never run, since every operation here is synchronous. A failed connect,
  // handshake or write throws from Beast or Asio.
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(server);
  ws.handshake("127.0.0.1", target);
  // Nothing is read until all input is sent; replies that arrive meanwhile wait in the socket
  // buffers.
  for (const std::string& text : texts) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  if (end_text) {
    const char end = 0;
    // The message type is a setting of the stream that holds for later writes, so it has to be
    // switched before the end byte goes out.
    ws.binary(true);
    ws.write(asio::buffer(&end, 1));
  }
  StreamReply reply;
  for (;;) {
    // A read appends to its buffer, so a fresh one per round keeps the messages apart.
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    // A finished close handshake is the one normal way out. A connection that drops without it
    // throws below.
    if (ec == websocket::error::closed) break;
    if (ec) throw Error("stream read failed: " + ec.message());
    if (ws.got_binary()) reply.messages.push_back(beast::buffers_to_string(buffer.data()));
  }
  reply.close_code = static_cast<std::uint16_t>(ws.reason().code);
  reply.close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
  return reply;
}

// The status of a refused upgrade (101 when it is accepted), and the body.
struct UpgradeReply {
  unsigned status = 0;
  std::string body;
};

inline UpgradeReply try_upgrade(const tcp::endpoint& server, const std::string& target,
                                const std::optional<std::string>& key_header = std::nullopt) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(server);
  if (key_header) {
    // The decorator edits the upgrade request, so it must be set before the handshake. The closure
    // owns a copy of the key.
    ws.set_option(websocket::stream_base::decorator(
        [key = *key_header](websocket::request_type& req) { req.set("varnok-api-key", key); }));
  }
  websocket::response_type response;
  beast::error_code ec;
  // With an error code the refusal does not throw, and Beast still fills the response with the
  // status and body the server sent.
  ws.handshake(response, "127.0.0.1", target, ec);
  return {response.result_int(), response.body()};
}

}  // namespace zorvi::server::testing
