// The `asr` WebSocket route over a real loopback socket, on tiny random-weight models: markers
// come back after the audio sent before them, and the closed connection leaves its log pair with
// one row per model step.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "model/safetensors.h"
#include "model/testing/codec_weights.h"
#include "model/testing/lm_weights.h"
#include "model/testing/random_weights.h"
#include "server/asr/asr_module.h"
#include "server/asr_common/frame_queue.h"
#include "server/http/connection.h"
#include "server/protocol/msgpack_writer.h"
#include "server/runtime/runtime.h"
#include "tests/unit/model/temp_dir.h"

#include "tests/unit/server/asr_client_messages.h"

namespace zorvi::server::asr {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using test_messages::bytes_of;
using test_messages::marker_msg;
using test_messages::silence_msg;

// Trains a tiny SentencePiece model with the spm_train program, which must be on the PATH, and
// loads it. Returns null when the command fails, and the test then stops with a message of its
// own.
std::shared_ptr<const Tokenizer> tiny_tokenizer(const fs::path& dir) {
  {
    // The block closes the stream at its end, so the whole corpus is on disk before the trainer
    // opens it.
    std::ofstream out(dir / "corpus.txt");
    const char* syllables[] = {"ka", "lo", "mi",    "ne",    "su",     "ta",    "ri",     "po",
                               "de", "fu", "hello", "world", "speech", "voice", "frames", "text"};
    for (int i = 0; i < 400; ++i) {
      for (int j = 0; j < 6; ++j)
        out << syllables[(i * 7 + j * 3) % 16] << syllables[(i + j * 5) % 16] << " ";
      out << "\n";
    }
  }
  const std::string cmd = "spm_train --input=" + (dir / "corpus.txt").string() +
                          " --model_prefix=" + (dir / "m").string() +
                          " --vocab_size=40 --character_coverage=1.0 --minloglevel=2 > " +
                          (dir / "train.log").string() + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return nullptr;
  return std::make_shared<const Tokenizer>(Tokenizer::load(dir / "m.model"));
}

TEST(AsrStreamingLive, EchoesMarkersAndLeavesTheLogPair) {
  zorvi::testing::TempDir dir;
  const fs::path root = dir.file("");
  fs::create_directories(root / "logs");

  zorvi::testing::SmallLmOptions options;
  options.depformer_slices = 0;
  LmConfig lm_config = zorvi::testing::small_lm_config(options);
  const YenoConfig codec_config = zorvi::testing::narrow_standard_yeno_config(4);
  // The language model reads the codec's codes as tokens, so its audio vocabulary is derived from
  // the codebook size and has one entry more.
  lm_config.audio_vocab_size = static_cast<uint64_t>(codec_config.codebook_bins) + 1;
  zorvi::testing::WeightList tensors;
  zorvi::testing::add_lm_tensors(tensors, lm_config);
  zorvi::testing::write_random_weights(root / "lm.safetensors", tensors, 3);
  zorvi::testing::write_random_codec(root / "codec.safetensors", codec_config, 4);
  auto tokenizer = tiny_tokenizer(root);
  ASSERT_TRUE(tokenizer) << "spm_train failed";

  auto module = std::make_shared<AsrModule>(AsrModule::Parts{
      MultistreamLm(lm_config, ModelWeights::open(root / "lm.safetensors", at::kFloat, at::kCPU)),
      Yeno::create(codec_config,
                   ModelWeights::open(root / "codec.safetensors", at::kFloat, at::kCPU)),
      tokenizer, std::nullopt, 1, 0.0, root / "logs", "main"});

  Runtime runtime(2);
  auto config = std::make_shared<Config>();
  // The same id is passed as auth_id in the handshake below.
  config->authorized_ids = {"k1"};
  auto router = std::make_shared<Router>();
  router->websocket("/asr", module->handlers(ModuleState{module, config}).websocket);
  // Port 0 lets the system pick a free port, so parallel runs don't collide; the client asks the
  // acceptor for the real one.
  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(runtime.executor(), serve(acceptor, router), asio::detached);

  // The client uses only blocking calls on this thread, so its context is never run. The server
  // works on the runtime's executor meanwhile.
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(acceptor.local_endpoint());
  ws.handshake("127.0.0.1", "/asr?auth_id=k1");
  ws.binary(true);
  ws.write(asio::buffer(marker_msg(1)));  // due once a step has been taken
  // Three frames here and two below make five model steps, which is the row count expected in the
  // log.
  ws.write(asio::buffer(silence_msg(3 * kFrameSamples)));
  // This marker follows the first three frames, so it needs the audio sent after it before it can
  // come back.
  ws.write(asio::buffer(marker_msg(2)));
  ws.write(asio::buffer(silence_msg(2 * kFrameSamples)));
  std::vector<std::int64_t> echoed;
  while (echoed.size() < 2) {
    // A read appends to its buffer. With one buffer for the whole loop, an old marker would still
    // be found in later messages.
    beast::flat_buffer buffer;
    ws.read(buffer);
    const std::string data = beast::buffers_to_string(buffer.data());
    if (data.find("Marker") == std::string::npos) continue;  // words and end-of-word times
    // MessagePack stores integers from 0 to 127 in a single byte, and the id is the last value in
    // the message, so the last byte is the id. Larger ids would need real decoding.
    echoed.push_back(static_cast<unsigned char>(data.back()));
  }
  EXPECT_EQ(echoed, (std::vector<std::int64_t>{1, 2}));
  ws.close(websocket::close_code::normal);

  fs::path tensors_file;
  // The server writes the log on its own threads after the close, so the test has to poll. With
  // 30000 rounds of at least one millisecond it waits about 30 seconds or more before giving up.
  for (int i = 0; i < 30000 && tensors_file.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(root / "logs")) {
      if (e.path().extension() == ".safetensors") tensors_file = e.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stops here if no log appeared, since opening an empty path below would only hide the real
  // reason.
  ASSERT_FALSE(tensors_file.empty());
  EXPECT_EQ(tensors_file.filename().string().rfind("main-asr-", 0), 0u);
  const auto file = SafetensorsFile::open(tensors_file);
  EXPECT_EQ(file->find("text")->shape, (std::vector<int64_t>{5, 1}));
  EXPECT_EQ(file->find("audio")->shape, (std::vector<int64_t>{5, 4, 1}));
  acceptor.close();
}

}  // namespace
}  // namespace zorvi::server::asr
