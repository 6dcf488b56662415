// The batched WebSocket route over a real loopback socket, with a stand-in model behind its
// model loop: the first message is "Ready", markers come back, a full pool refuses with exactly
// one "Error" frame, and a closed connection gives its slot back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.h"
#include "server/asr_common/frame_queue.h"
#include "server/batched_asr/batched_asr_module.h"
#include "server/batched_asr/model_loop.h"
#include "server/http/connection.h"
#include "server/runtime/runtime.h"
#include "tests/unit/model/asr_fake_codec.h"
#include "tests/unit/model/lm_fake_model.h"

#include "tests/unit/server/asr_client_messages.h"
#include "tests/unit/server/loopback_listener.h"

namespace zorvi::server::batched_asr {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using test_messages::bytes_of;
using test_messages::marker_msg;
using test_messages::silence_msg;

// Encodes the expected message with the server's own writer, so the tests can compare complete
// frames byte for byte.
std::string out_bytes(const asr::OutMsg& m) {
  msgpack::Buffer b;
  asr::write_asr_out_msg(m, b);
  return bytes_of(b);
}

// Runs the route, the model loop and a client together, each test with a fresh server. The loop
// runs on its own thread and the connections on the runtime, while the test thread plays the
// client with blocking calls. The shared flag broken_ is the means of ending the loop: once it is
// set, the next model step throws.
class BatchedLive : public ::testing::Test {
 protected:
  void SetUp() override {
    zorvi::testing::FakeLm::Script script;
    // The closure holds its own reference to the flag, so the flag stays valid even if the loop
    // thread is detached and outlives the fixture.
    script.logits = [broken = broken_](size_t, int64_t) {
      if (*broken) throw Error("model broke");
      std::vector<float> logits(50, 0.0f);
      logits[7] = 1.0f;
      return logits;
    };
    // A pool of one slot means that a single connected client already fills the server. The route
    // and the loop share this table.
    auto slots = std::make_shared<AsrSlotTable>(1);
    module_ = std::make_shared<BatchedAsrModule>(AsrModuleConfig{}, slots, "/basr");
    ModelLoopParts parts;
    parts.state =
        std::make_unique<AsrState>(1, 1, 0.0, std::make_unique<zorvi::testing::FakeCodec>(3),
                                   std::make_unique<zorvi::testing::FakeLm>(script));
    parts.decode = [](const std::vector<uint32_t>&) { return std::string("w"); };
    parts.slots = slots;
    // The parts move into the thread, which then owns the model state. The error that ends the
    // loop is caught here because an exception leaving a thread function would terminate the whole
    // test program.
    loop_ = std::thread([parts = std::move(parts)]() mutable {
      try {
        asr_model_loop(std::move(parts));
      } catch (const Error&) {
      }
    });

    auto config = std::make_shared<Config>();
    config->authorized_ids = {"k1"};
    auto router = std::make_shared<Router>();
    router->websocket("/basr", module_->handlers(ModuleState{module_, config}).websocket);
    listener_.emplace(runtime_, router);
    port_ = listener_->port();
  }

  void TearDown() override {
    // Ends the model loop: one step on a broken model.
    *broken_ = true;
    try {
      // The loop needs audio before it takes a step, and so before it can notice the flag.
      // TearDown therefore becomes a client itself: it takes the slot, queues one frame of silence
      // and waits for the thread to end.
      if (auto slot = acquire_asr_slot(module_->slots())) {
        slot->in_tx.try_send(
            asr::InMsg{asr::in::Audio{std::vector<float>(asr::kFrameSamples, 0.0f)}});
        loop_.join();
      } else {
        loop_.detach();  // a test that failed still holds the slot; the loop owns all it uses
      }
    } catch (const Error&) {
      if (loop_.joinable()) loop_.join();  // the table refuses: the loop has ended already
    }
    listener_.reset();
  }

  std::unique_ptr<websocket::stream<tcp::socket>> open() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_io_);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // The key has to be set before the handshake, since it travels in the upgrade request. It
    // matches the one id that SetUp authorizes.
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("varnok-api-key", "k1"); }));
    ws->handshake("127.0.0.1", "/basr");
    ws->binary(true);
    return ws;
  }

  // The next Binary message that is not a Step, Word or EndWord.
  static std::string next_control(websocket::stream<tcp::socket>& ws) {
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      std::string data = beast::buffers_to_string(buffer.data());
      // The search runs over the raw bytes, and "Word" also matches "EndWord". An expected message
      // whose text contained either word would be skipped too. If the server closes the
      // connection, the read throws, so the loop cannot spin forever.
      if (data.find("Step") != std::string::npos || data.find("Word") != std::string::npos)
        continue;
      return data;
    }
  }

  // The server frees a slot on its own threads some time after the client closes, so the count is
  // polled, for at least ten seconds before giving up.
  bool wait_for_used_slots(std::size_t n) {
    for (int i = 0; i < 10000; ++i) {
      if (count_used_slots(module_->slots()) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  Runtime runtime_{2};
  asio::io_context client_io_;
  std::optional<testing::LoopbackListener> listener_;
  unsigned short port_ = 0;
  std::shared_ptr<BatchedAsrModule> module_;
  // Atomic because the test thread sets it while the loop thread reads it.
  std::shared_ptr<std::atomic<bool>> broken_ = std::make_shared<std::atomic<bool>>(false);
  std::thread loop_;
};

TEST_F(BatchedLive, ServesAClientAndRefusesOneTooMany) {
  auto first = open();
  EXPECT_EQ(next_control(*first), out_bytes(asr::out::Ready{}));
  // Audio goes out on both sides of the marker, so the loop has frames to step through before and
  // after it.
  first->write(asio::buffer(silence_msg(asr::kFrameSamples)));
  first->write(asio::buffer(marker_msg(5)));
  first->write(asio::buffer(silence_msg(2 * asr::kFrameSamples)));
  EXPECT_EQ(next_control(*first), out_bytes(asr::out::Marker{5}));

  auto second = open();
  beast::flat_buffer refusal;
  // Read directly rather than through next_control, so the refusal must be the very first message,
  // with no "Ready" ahead of it. The handshake itself still succeeds.
  second->read(refusal);
  const std::string refused = beast::buffers_to_string(refusal.data());
  EXPECT_EQ(refused, out_bytes(asr::out::Error{"no free channels"}));
  // 20 bytes come before the text, then one length byte and the 16 characters of "no free
  // channels".
  EXPECT_EQ(refused.size(), 37u);
  beast::flat_buffer more;
  boost::system::error_code ec;
  second->read(more, ec);
  EXPECT_TRUE(ec);  // dropped after the refusal

  first->close(websocket::close_code::normal);
  // Waiting here also leaves the slot free for TearDown, which needs it to stop the loop.
  EXPECT_TRUE(wait_for_used_slots(0));
}

TEST_F(BatchedLive, WhenTheLoopEndsClientsAreToldAndNewOnesRefused) {
  auto first = open();
  EXPECT_EQ(next_control(*first), out_bytes(asr::out::Ready{}));
  *broken_ = true;
  // The flag is set before the audio is sent; the other way round, the step could still succeed
  // and no error would come.
  first->write(asio::buffer(silence_msg(asr::kFrameSamples)));
  EXPECT_EQ(next_control(*first),
            out_bytes(asr::out::Error{"the speech-to-text model loop has ended"}));
  // Once the thread has ended, the slot count can be checked without polling. TearDown then finds
  // the thread no longer joinable and does not join it twice.
  loop_.join();
  EXPECT_EQ(count_used_slots(module_->slots()), 0u);

  auto second = open();
  beast::flat_buffer refusal;
  second->read(refusal);
  // An "Error" message whose text carries the loop's failure (MessagePack strings are raw bytes).
  const std::string refused = beast::buffers_to_string(refusal.data());
  // The first 20 bytes end just before the length byte of the text. That byte has to be left out
  // because the real text is longer than the empty one used to build the prefix.
  EXPECT_EQ(refused.rfind(out_bytes(asr::out::Error{""}).substr(0, 20), 0), 0u);
  EXPECT_NE(refused.find("model loop has ended: model broke"), std::string::npos) << refused;
}

}  // namespace
}  // namespace zorvi::server::batched_asr
