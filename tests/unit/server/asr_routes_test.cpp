/*
 * Calls the HTTP and WebSocket handlers directly, without a network or a model, and checks the
 * status and body of their replies. The streaming handshakes are decided before the module is
 * touched, so they run with a null module. The POST tests use a module whose slot table no loop
 * serves, and the test itself closes the table or plays the model's side from a second thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/wav.h"

#include "server/asr/session.h"
#include "server/batched_asr/batched_asr_module.h"
#include "server/batched_asr/routes.h"
#include "tests/unit/server/http_test_support.h"

namespace zorvi::server {
namespace {

std::shared_ptr<const Config> config_with(std::set<std::string> ids) {
  auto config = std::make_shared<Config>();
  config->authorized_ids = std::move(ids);
  return config;
}

HttpRequest get(std::string target,
                std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
  HttpRequest r = testing::request("GET", std::move(target));
  // Marks the request as a WebSocket handshake, which the streaming handlers answer with 101 when
  // the key is good.
  r.websocket_upgrade = true;
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

struct HandshakeCase {
  const char* name;
  std::shared_ptr<const Config> config;
  HttpRequest request;
  unsigned status;
};

std::vector<HandshakeCase> handshake_cases() {
  const auto keys = config_with({"k1"});
  return {
      {"good header", keys, get("/asr", {{"varnok-api-key", "k1"}}), 101},
      {"good query key", keys, get("/asr?auth_id=k1"), 101},
      {"no key", keys, get("/asr"), 401},
      {"wrong key", keys, get("/asr?auth_id=k2"), 401},
      {"non-ASCII header byte, good query", keys,
       get("/asr?auth_id=k1", {{"varnok-api-key", "k\xC3\xA9"}}), 401},
      {"empty key set", config_with({}), get("/asr?auth_id=k1"), 401},
      {"duplicate auth_id", keys, get("/asr?auth_id=k1&auth_id=k1"), 400},
  };
}

// The module is only reached once the connection runs, so the refusals need none.
TEST(AsrRoutes, StreamingHandshakes) {
  for (auto& c : handshake_cases()) {
    const Handler plain = asr::asr_streaming_handler(nullptr, c.config);
    const Handler batched = batched_asr::batched_asr_streaming_handler(nullptr, c.config);
    // Both handlers must give the same answers, so each case runs through the two of them.
    for (const Handler* handler : {&plain, &batched}) {
      const HttpResponse reply = testing::call(*handler, c.request);
      EXPECT_EQ(reply.status, c.status) << c.name;
      if (c.status == 401) {
        EXPECT_TRUE(reply.body.empty()) << c.name;
      }
      if (c.status == 400) {
        EXPECT_NE(reply.body.find("duplicate field `auth_id`"), std::string::npos) << reply.body;
      }
      // Just the 101 reply may carry a connection to run; a refusal must not leave one behind.
      EXPECT_EQ(static_cast<bool>(reply.websocket), c.status == 101) << c.name;
    }
  }
}

// Nothing reads the slots' input here, so a posted file gets no answer unless the test gives one.
std::shared_ptr<batched_asr::BatchedAsrModule> module_without_loop(std::size_t slots) {
  return std::make_shared<batched_asr::BatchedAsrModule>(
      AsrModuleConfig{}, std::make_shared<batched_asr::AsrSlotTable>(slots), "/basr");
}

HttpRequest post(std::string body,
                 std::initializer_list<std::pair<const char*, std::string>> headers) {
  // The query carries a good key in each request, so a 401 shows that the POST route looks at the
  // header alone.
  HttpRequest r = testing::request("POST", "/basr?auth_id=k1");
  r.body = std::move(body);
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

TEST(AsrRoutes, PostRefusals) {
  const auto config = config_with({"k1"});
  auto module = module_without_loop(2);
  const Handler handler = batched_asr::batched_asr_post_handler(module, config);
  // The query's key does not count for the POST route.
  EXPECT_EQ(testing::call(handler, post("RIFF", {})).status, 401u);
  EXPECT_EQ(testing::call(handler, post("RIFF", {{"varnok-api-key", "k2"}})).status, 401u);

  // The key is good here, so the 500 comes from the body, which cannot be decoded.
  const HttpResponse garbage =
      testing::call(handler, post("not audio at all", {{"varnok-api-key", "k1"}}));
  EXPECT_EQ(garbage.status, 500u);
  EXPECT_FALSE(garbage.body.empty());
}

TEST(AsrRoutes, PostAfterTheModelLoopEndedFails) {
  const auto config = config_with({"k1"});
  auto module = module_without_loop(1);
  {
    std::lock_guard lock(module->slots().mutex());
    module->slots().close("boom");
  }
  const Handler handler = batched_asr::batched_asr_post_handler(module, config);
  // The body is no audio either, yet the expected text is about the ended loop, so the closed
  // table is reported ahead of the bad body.
  const HttpResponse reply = testing::call(handler, post("x", {{"varnok-api-key", "k1"}}));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_NE(reply.body.find("model loop has ended"), std::string::npos) << reply.body;
}

// The slot is emptied after the route has sent its file but before the marker came back (as
// when the model loop ends): the reply is 500, never the words collected so far.
TEST(AsrRoutes, PostWhoseSlotEndsBeforeItsMarkerFails) {
  const auto config = config_with({"k1"});
  auto module = module_without_loop(1);
  std::vector<std::uint8_t> wav;
  // One second of silence. It is short enough to reach the slot as a single message, which the
  // count of four below relies on.
  audio::write_wav(wav, std::vector<float>(24000, 0.0f), 24000);
  std::thread model_side([&module] {
    auto& table = module->slots();
    int messages = 0;
    // The limit of 20000 rounds, each sleeping at least 1 ms, lets the thread end and the test
    // fail if the route does not send all four messages.
    for (int i = 0; i < 20000 && messages < 4; ++i) {  // Init, the file, Marker 0, the silence
      {
        std::lock_guard lock(table.mutex());
        auto& entry = table.entries()[0];
        // The entry is empty until the route takes the slot, so it is tested before its channel is
        // read. The count goes up just for a message really received.
        if (entry && entry->in_rx.try_recv().has_value() && ++messages == 4) {
          // Sent before the slot is emptied, so the route has a word in hand that it could wrongly
          // return.
          entry->out_tx.send(asr::out::Word{"partial", 0.0});
          // Emptying the entry closes the channels, so the route sees its output end without a
          // marker. The lock is held, as entries may only be changed under it.
          batched_asr::empty_entry(entry);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const HttpResponse reply =
      testing::call(batched_asr::batched_asr_post_handler(module, config),
                    post(std::string(wav.begin(), wav.end()), {{"varnok-api-key", "k1"}}));
  model_side.join();
  EXPECT_EQ(reply.status, 500u);
  // The word already collected must not leak into the error reply.
  EXPECT_EQ(reply.body.find("partial"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("before its end marker"), std::string::npos) << reply.body;
}

TEST(AsrRoutes, PostMarkerWaitGrowsWithTheAudio) {
  using std::chrono::seconds;
  EXPECT_EQ(batched_asr::post_marker_wait(0), seconds(60));
  // 24000 * 30 samples are 30 seconds of audio, and 180 fits 60 seconds plus four times that
  // length.
  EXPECT_EQ(batched_asr::post_marker_wait(24000 * 30), seconds(180));
}

TEST(AsrRoutes, ModulesInfoCountsHeldSlots) {
  auto module = module_without_loop(4);
  // Taking a slot is enough to count it as used, before any message is sent.
  auto held = batched_asr::acquire_asr_slot(module->slots());
  const auto info = module->info();
  ASSERT_TRUE(info);
  const ModuleInfo expected{{"type", "batched_asr"}, {"path", "/basr"},   {"lm", ""},
                            {"audio_tokenizer", ""}, {"used_slots", "1"}, {"total_slots", "4"}};
  EXPECT_EQ(*info, expected);
}

}  // namespace
}  // namespace zorvi::server
