// The `tts` POST route on tiny random-weight models: a WAV file whose size matches its sample
// count, the same bytes for the same seed, the timestamped reply carrying that WAV, one log pair
// per synthesis, the refusals, and the synthesis lock.
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/protocol/base64.h"
#include "server/tts/tts_module.h"
#include "tts_stream_test_support.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = testing::kStreamKey;

// One module over tiny models with one preloaded voice, "calm", and an empty voice folder.
class TtsModulePost : public ::testing::Test {
 protected:
  // Each test has its own scratch directory and module, so log_files() counts only the syntheses
  // of that test. kKey is the one authorized id.
  void SetUp() override {
    ZORVI_TTS_SKIP_UNDER_ASAN();
    module_ = testing::tiny_tts_module(dir_.path());
    auto config = std::make_shared<Config>();
    config->authorized_ids = {kKey};
    handler_ = module_->handlers(ModuleState{module_, config}).post;
  }

  // Builds a request the route accepts; with_key = false leaves out only the key header, so a
  // refusal can be put down to that.
  static HttpRequest request(std::string body, bool with_key = true) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/api/tts";
    r.target = r.path;
    r.headers.add("content-type", "application/json");
    if (with_key) r.headers.add("varnok-api-key", kKey);
    r.body = std::move(body);
    return r;
  }

  // `extra` is pasted in just before the closing brace, so it must begin with a comma, as in
  // ,"return_timestamps":true. The temperature of 0.8 makes sampling random, which is what lets
  // two seeds give different audio.
  static std::string body(std::uint64_t seed, const std::string& extra = "",
                          std::uint64_t max_seq_len = 20) {
    return R"({"text":["hello world"],"seed":)" + std::to_string(seed) +
           R"(,"temperature":0.8,"top_k":250,"voice":"calm","max_seq_len":)" +
           std::to_string(max_seq_len) + extra + "}";
  }

  // Starts the handler on `io`; the reply lands in `out` once it finishes.
  void start(asio::io_context& io, HttpRequest req, std::optional<HttpResponse>& out) {
    // The request is moved into the lambda, which co_spawn keeps alive until the coroutine ends,
    // so the reference given to handler_ stays valid across suspensions. `out` is captured by
    // reference and must outlive the run of the context.
    asio::co_spawn(
        io,
        [this, req = std::move(req), &out]() mutable -> asio::awaitable<void> {
          out = co_await handler_(req);
        },
        [](std::exception_ptr e) {
          // Rethrowing lets a handler's exception come out of io.run() or io.poll() and fail the
          // test; otherwise it would be lost.
          if (e) std::rethrow_exception(e);
        });
  }

  // Runs one request to its end on a context of its own. run() returns once no work is left, so an
  // empty `out` means the handler was suspended with nothing left to wake it.
  HttpResponse post(HttpRequest req) {
    asio::io_context io;
    std::optional<HttpResponse> out;
    start(io, std::move(req), out);
    io.run();
    if (!out) throw Error("the handler gave no reply");
    return std::move(*out);
  }

  // Counts only the two kinds of log file and ignores others. directory_iterator throws if the
  // logs directory does not exist, so a count of 0 also shows that it does.
  std::size_t log_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) {
      if (e.path().extension() == ".json" || e.path().extension() == ".safetensors") ++n;
    }
    return n;
  }

  // Declared first and so destroyed last: the directory outlives the module and the handler that
  // use it.
  server::testing::ScratchDir dir_;
  std::shared_ptr<TtsModule> module_;
  Handler handler_;
};

// memcpy allows any offset, aligned or not. The bytes are taken in host order, which matches the
// WAV fields on a little-endian machine, and the caller must know that four bytes exist at `at`.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

TEST_F(TtsModulePost, GivesA16BitMonoWavOfItsSamplesAndTheSameBytesForTheSameSeed) {
  const HttpResponse first = post(request(body(7)));
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.headers.get("content-type"), std::optional<std::string_view>("audio/wav"));
  const std::string& wav = first.body;
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le16(wav, 22), 1u);      // mono
  EXPECT_EQ(le32(wav, 24), 24000u);  // sample rate
  EXPECT_EQ(le16(wav, 34), 16u);     // bits per sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  const std::uint32_t data_bytes = le32(wav, 40);
  // The header is 12 bytes of RIFF, 24 of the fmt chunk and 8 of the data chunk's own header, 44
  // in all; the samples must fill the rest exactly.
  EXPECT_EQ(wav.size(), 44u + data_bytes);
  // Whole codec frames of 1920 samples, two bytes each.
  EXPECT_EQ(data_bytes % (2 * 1920), 0u);
  EXPECT_GT(data_bytes, 0u);

  // The module has already served a request by now, so equal bytes also show that no random state
  // carries over from one synthesis to the next.
  EXPECT_EQ(post(request(body(7))).body, wav);
  EXPECT_NE(post(request(body(8))).body, wav);
  EXPECT_EQ(log_files(), 6u);  // one JSON and one tensor file per synthesis
}

TEST_F(TtsModulePost, TheTimestampedReplyCarriesTheSameWav) {
  const HttpResponse plain = post(request(body(11)));
  ASSERT_EQ(plain.status, 200u) << plain.body;
  const HttpResponse timed = post(request(body(11, R"(,"return_timestamps":true)")));
  ASSERT_EQ(timed.status, 200u) << timed.body;
  EXPECT_EQ(timed.headers.get("content-type"), std::optional<std::string_view>("application/json"));
  std::string encoded;
  append_base64(encoded, std::span(reinterpret_cast<const std::uint8_t*>(plain.body.data()),
                                   plain.body.size()));
  // rfind with position 0 can match only at the start, so this is a prefix test. It relies on seed
  // 11 giving the same audio in both requests.
  EXPECT_EQ(timed.body.rfind("{\"wav\":\"" + encoded + "\",\"transcript\":[", 0), 0u)
      << timed.body.substr(0, 80);
}

TEST_F(TtsModulePost, RefusalsAndFailuresLeaveTheModuleServing) {
  struct Case {
    const char* name;
    HttpRequest req;
    unsigned status;
    std::string body_start;  // empty: an empty body
  };
  // The headers are rebuilt from nothing so that text/plain is the sole content type. The valid
  // key is put back because a request without it would end in 401 before showing the 415.
  HttpRequest wrong_type = request(body(1));
  wrong_type.headers = Headers();
  wrong_type.headers.add("content-type", "text/plain");
  wrong_type.headers.add("varnok-api-key", kKey);
  HttpRequest wrong_key = request(body(1), false);
  wrong_key.headers.add("varnok-api-key", "nope");
  const Case cases[] = {
      {"no key header", request(body(1), false), 401, ""},
      {"unknown key", wrong_key, 401, ""},
      {"not JSON", wrong_type, 415, "Expected request with `Content-Type: application/json`"},
      {"malformed JSON", request("{\"text\":"), 400, "Failed to parse the request body as JSON"},
      {"above the step cap", request(body(1, "", 101)), 400, "max_seq_len 101 is above the limit"},
      {"unknown voice",
       request(
           R"({"text":["hi"],"seed":1,"temperature":0,"top_k":1,"voice":"x.wav","max_seq_len":20})"),
       500, ""},
      // No step at or after the text-audio delay: nothing to decode.
      {"no frame kept", request(body(1, "", 2)), 500, ""},
  };
  for (const Case& c : cases) {
    const HttpResponse r = post(c.req);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty body_start only skips the prefix check below, so the empty body of a 401 needs a
    // check of its own.
    if (c.status == 401) {
      EXPECT_TRUE(r.body.empty()) << c.name;
    }
    if (!c.body_start.empty()) {
      EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.name << ": " << r.body;
    }
    // A failed synthesis must explain itself without giving away the server's directory.
    if (c.status == 500) {
      EXPECT_FALSE(r.body.empty()) << c.name;
      EXPECT_EQ(r.body.find(dir_.path().string()), std::string::npos) << c.name << ": " << r.body;
    }
    // A good request after each case shows that the failure left neither the synthesis lock held
    // nor the module unusable.
    EXPECT_EQ(post(request(body(2))).status, 200u) << "after " << c.name;
  }
}

TEST_F(TtsModulePost, WaitsForTheSynthesisLockButRefusesKeysWithoutIt) {
  asio::io_context io;
  std::optional<SemaphorePermit> held;
  // The test takes the lock itself. It is free, so a single poll() completes the acquire without
  // blocking.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held = co_await module_->synthesis_lock().acquire(); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.poll();
  io.restart();  // poll stops the context once it runs out of work
  ASSERT_TRUE(held);

  // Both requests run while the permit is held. The one without a key is answered at once, so the
  // key is checked before the lock; the other has to wait and has written no log file.
  std::optional<HttpResponse> refused, served;
  start(io, request(body(3), false), refused);
  start(io, request(body(3)), served);
  io.poll();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_FALSE(served);  // queued behind the permit
  EXPECT_EQ(log_files(), 0u);

  // Giving the permit back wakes the queued request. The context is restarted first because the
  // previous poll() may have stopped it, and run() would then return at once.
  held.reset();
  io.restart();
  io.run();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u);
  EXPECT_EQ(log_files(), 2u);
}

// Neither path exists, so opening a file first would give a different error. The exact message
// shows that the dtype is parsed before that.
TEST(TtsModuleCreate, RefusesAnUnknownElementTypeBeforeOpeningAnyFile) {
  TtsModuleConfig config;
  config.dtype_override = "F32";
  config.lm_model_file = "/nonexistent/lm.safetensors";
  config.audio_tokenizer_file = "/nonexistent/codec.safetensors";
  try {
    TtsModule::create(config, Config(), c10::kCPU);
    FAIL() << "built a module";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot parse 'F32' as a dtype");
  }
}

}  // namespace
}  // namespace zorvi::server
