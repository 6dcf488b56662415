// The `tts` streaming route over a real loopback socket, on tiny random-weight models: the
// messages of each output format, reproducible runs, the refusals made before the module is
// awaited, the 1011 close of a failed synthesis, and the caps that free the module from clients
// that stay silent or never answer the close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "server/protocol/msgpack_reader.h"
#include "tts_stream_test_support.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::stream_target;
using testing::stream_words;
using testing::TtsStreamServer;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The server's messages of the MessagePack formats.
constexpr msgpack::FieldDecl kTextFields[] = {{"text", msgpack::FieldType::Text}};
constexpr msgpack::FieldDecl kAudioFields[] = {{"pcm", msgpack::FieldType::F32List}};
constexpr msgpack::FieldDecl kOggFields[] = {{"data", msgpack::FieldType::ByteList}};
constexpr msgpack::VariantDecl kOutVariants[] = {
    {"Text", kTextFields}, {"Audio", kAudioFields}, {"OggOpus", kOggFields}};
constexpr msgpack::MessageKind kOutMsg{"OutMsg", kOutVariants};
enum OutVariant { kText = 0, kAudio = 1, kOgg = 2 };

// Pairs of a JSON and a tensor file; the tensor file is written last.
std::size_t log_pairs(const fs::path& dir) {
  std::size_t json = 0, tensors = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    json += e.path().extension() == ".json";
    tensors += e.path().extension() == ".safetensors";
  }
  return std::min(json, tensors);
}

class TtsStreamLive : public ::testing::Test {
 protected:
  void start(const testing::TinyTtsOptions& options = {}) {
    ZORVI_TTS_SKIP_UNDER_ASAN();
    server_.emplace(testing::tiny_tts_module(dir_.path(), options));
  }
  testing::StreamReply stream(const std::string& query,
                              std::vector<std::string> texts = {"hello world"},
                              bool end_text = true) {
    return stream_words(server_->endpoint(), stream_target(query), texts, end_text);
  }
  fs::path logs() const { return dir_.path() / "logs"; }

  server::testing::ScratchDir dir_;
  std::optional<TtsStreamServer> server_;
};

TEST_F(TtsStreamLive, EachFormatGivesItsMessagesThenANormalClose) {
  start();
  if (IsSkipped()) return;
  const std::string runs = "seed=3&temperature=0.8&top_k=250&max_seq_len=40&format=";
  for (const char* format : {"Pcm", "PcmMessagePack", "OggOpus", "OggOpusMessagePack"}) {
    SCOPED_TRACE(format);
    const testing::StreamReply reply = stream(runs + format);
    EXPECT_EQ(reply.close_code, 1000);
    ASSERT_FALSE(reply.messages.empty());
    const std::string f = format;
    std::size_t audio = 0;
    for (std::size_t i = 0; i < reply.messages.size(); ++i) {
      const std::string& m = reply.messages[i];
      if (f == "Pcm") {
        EXPECT_EQ(m.size(), 7680u);  // 1920 samples of 4 bytes
        ++audio;
      } else if (f == "OggOpus") {
        EXPECT_EQ(m.substr(0, 4), "OggS");
        if (i == 0) {
          EXPECT_EQ(m.size(), 102u);  // OpusHead and OpusTags pages
        }
        audio += i > 0;
      } else {
        const msgpack::TaggedMessage out = msgpack::read_tagged_message(kOutMsg, bytes_of(m));
        if (f == "PcmMessagePack") {
          ASSERT_NE(out.variant, kOgg);
          if (out.variant == kAudio) {
            EXPECT_EQ(std::get<std::vector<float>>(out.fields[0]).size(), 1920u);
            ++audio;
          } else {
            EXPECT_FALSE(std::get<std::string>(out.fields[0]).empty());
          }
        } else {
          ASSERT_NE(out.variant, kAudio);
          if (out.variant == kOgg && i == 0) {
            EXPECT_EQ(std::get<std::vector<std::uint8_t>>(out.fields[0]).size(), 102u);
          }
          audio += out.variant == kOgg && i > 0;
        }
      }
    }
    EXPECT_GT(audio, 0u);
  }
  ASSERT_TRUE(server_->wait_until_free());
  EXPECT_EQ(log_pairs(logs()), 4u);
}

TEST_F(TtsStreamLive, TheSameQueryAndSeedGiveTheSameBytesAndCfgAlphaChangesThem) {
  start();
  if (IsSkipped()) return;
  const std::string query = "seed=9&temperature=0.8&top_k=250&max_seq_len=30&format=Pcm";
  const auto first = stream(query).messages;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(stream(query).messages, first);
  EXPECT_NE(stream(query + "&cfg_alpha=1.5").messages, first);
  EXPECT_NE(stream("seed=10&temperature=0.8&top_k=250&max_seq_len=30&format=Pcm").messages, first);
}

TEST_F(TtsStreamLive, RefusalsComeBeforeTheModuleIsAwaited) {
  start();
  if (IsSkipped()) return;
  // Another synthesis holds the module: a refusal must not wait for it.
  std::optional<SemaphorePermit> busy = server_->module().synthesis_lock().try_acquire();
  ASSERT_TRUE(busy);
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> header;
    unsigned status;
    std::string body_start;  // empty: an empty body
  };
  const std::string voice = "&voice=calm";
  const Case cases[] = {
      {"steps above the cap", stream_target("max_seq_len=101"), std::nullopt, 400,
       "max_seq_len 101 is above the limit of 100 steps"},
      {"malformed query", "/tts_streaming?auth_id=k1&seed=x", std::nullopt, 400,
       "Failed to deserialize query string"},
      {"no key", "/tts_streaming?seed=1" + voice, std::nullopt, 401, ""},
      {"wrong key", "/tts_streaming?auth_id=nope" + voice, std::nullopt, 401, ""},
      {"header wins over auth_id", "/tts_streaming?auth_id=k1" + voice, "nope", 401, ""},
  };
  for (const Case& c : cases) {
    const auto reply = testing::try_upgrade(server_->endpoint(), c.target, c.header);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.body_start.empty()) {
      EXPECT_TRUE(reply.body.empty()) << c.name << ": " << reply.body;
    } else {
      EXPECT_EQ(reply.body.rfind(c.body_start, 0), 0u) << c.name << ": " << reply.body;
    }
  }
  // The key in the header is enough on its own.
  busy.reset();
  EXPECT_EQ(testing::try_upgrade(server_->endpoint(), "/tts_streaming?voice=calm&max_seq_len=5",
                                 testing::kStreamKey)
                .status,
            101u);
  // That session ends once it sees the client gone; the next one then runs to its end.
  EXPECT_EQ(stream("seed=1&max_seq_len=20&format=Pcm").close_code, 1000);
  ASSERT_TRUE(server_->wait_until_free());
}

TEST_F(TtsStreamLive, AFailedSynthesisClosesWith1011AndAShortReason) {
  start({.audio_vocab_factor = 8});
  if (IsSkipped()) return;
  const testing::StreamReply reply = stream("seed=1&temperature=0&max_seq_len=40&format=Pcm");
  EXPECT_EQ(reply.close_code, 1011);
  EXPECT_EQ(reply.close_reason, "synthesis failed");
  ASSERT_TRUE(server_->wait_until_free());
  // The module serves the next stream (which fails the same way, but ends).
  EXPECT_EQ(stream("seed=2&temperature=0&max_seq_len=40&format=Pcm").close_code, 1011);
  ASSERT_TRUE(server_->wait_until_free());
}

// With the cap shortened, clients that would otherwise hold the module for ever let it go.
class TtsStreamCaps : public TtsStreamLive {
 protected:
  void SetUp() override {
    testing::TinyTtsOptions options;
    options.timings.session_cap = 300ms;
    options.timings.close_wait = 200ms;
    start(options);
  }
};

TEST_F(TtsStreamCaps, ASilentClientGetsItsStreamEndedAndClosed) {
  if (IsSkipped()) return;
  const testing::StreamReply reply = stream("seed=4&max_seq_len=60&format=Pcm", {}, false);
  EXPECT_EQ(reply.close_code, 1000);
  ASSERT_TRUE(server_->wait_until_free());
  EXPECT_EQ(log_pairs(logs()), 1u);
}

TEST_F(TtsStreamCaps, AClientThatNeverAnswersTheCloseIsDropped) {
  if (IsSkipped()) return;
  asio::io_context io;
  testing::websocket::stream<testing::tcp::socket> ws(io);
  ws.next_layer().connect(server_->endpoint());
  ws.handshake("127.0.0.1", stream_target("seed=5&max_seq_len=60&format=Pcm"));
  ws.text(true);
  ws.write(asio::buffer(std::string("hello")));
  // The first audio means the session holds the permit; from here the client never reads
  // again, so it never answers the close.
  testing::beast::flat_buffer first;
  ws.read(first);
  ASSERT_TRUE(server_->wait_until_free());
  EXPECT_EQ(log_pairs(logs()), 1u);
  // The server has let go of the connection: reading reaches its end.
  testing::beast::error_code ec;
  for (int i = 0; i < 10000 && !ec; ++i) {
    testing::beast::flat_buffer buffer;
    ws.read(buffer, ec);
  }
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace zorvi::server
