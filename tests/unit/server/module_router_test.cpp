/*
 * Checks which routes module_router builds for each module kind, and what it refuses. Fake modules
 * supply handlers that answer with their own name, so calling a route reveals which handler it was
 * given. Routers are inspected directly or merged to provoke path clashes, with no server running.
 */
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "base/error.h"
#include "server/modules/module.h"

namespace zorvi::server {
namespace {

using testing::call;
using testing::request;

// The coroutine reads text from the closure, so the returned handler must stay alive until the
// awaitable has finished.
Handler answer(std::string text) {
  return [text](HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, text);
  };
}

// A module that offers every handler and remembers the state it was given.
class FakeModule : public ModuleObject {
 public:
  // The order is post, websocket, receive; the expected route lists rely on these three names.
  ModuleHandlers handlers(const ModuleState& state) override {
    seen = state;
    return {answer("post"), answer("ws"), answer("recv")};
  }
  ModuleState seen;
};

class PostOnlyModule : public ModuleObject {
 public:
  // The two empty handlers stand for a module that offers no websocket side.
  ModuleHandlers handlers(const ModuleState&) override { return {answer("post"), {}, {}}; }
};

// All three paths are set for every kind, so the routes that appear depend on the kind alone.
Module module_of(ModuleKind kind, std::shared_ptr<ModuleObject> object) {
  Module m;
  m.kind = kind;
  m.path = "/api/m";
  m.send_path = "/api/send";
  m.recv_path = "/api/recv";
  m.object = std::move(object);
  return m;
}

// The routes each kind gets, as "METHOD path body [ws]".
std::vector<std::string> routes_of(ModuleKind kind) {
  Router r = module_router(module_of(kind, std::make_shared<FakeModule>()), nullptr);
  std::vector<std::string> out;
  for (const auto& route : r.routes()) {
    HttpRequest req = request(route.method, route.path);
    std::string line = route.method + " " + route.path + " " + call(route.handler, req).body;
    if (route.websocket) line += " ws";
    // The limit is printed only when it differs from the default, which keeps the other expected
    // lines short.
    if (route.body_limit != kDefaultBodyLimit) line += " limit=" + std::to_string(route.body_limit);
    out.push_back(line);
  }
  return out;
}

TEST(ModuleRouter, RoutesByKind) {
  using V = std::vector<std::string>;
  // For Tts the post handler takes the path itself, and the websocket moves to the path with
  // "_streaming" appended.
  EXPECT_EQ(routes_of(ModuleKind::Tts), (V{"POST /api/m post", "GET /api/m_streaming ws ws"}));
  EXPECT_EQ(routes_of(ModuleKind::Asr), (V{"GET /api/m ws ws"}));
  EXPECT_EQ(routes_of(ModuleKind::Lm), (V{"GET /api/m ws ws"}));
  for (auto kind : {ModuleKind::BatchedAsr, ModuleKind::PyBatchedAsr, ModuleKind::Py}) {
    EXPECT_EQ(routes_of(kind), (V{"POST /api/m post", "GET /api/m ws ws"}));
  }
  // This kind ignores path and uses send_path and recv_path instead.
  EXPECT_EQ(routes_of(ModuleKind::Yeno), (V{"GET /api/send ws ws", "GET /api/recv recv ws"}));
  EXPECT_EQ(routes_of(ModuleKind::PyPost), (V{"POST /api/m post limit=16777216"}));
}

TEST(ModuleRouter, PyPostRefusesDeclaredLengthsOverItsLimit) {
  Router r = module_router(module_of(ModuleKind::PyPost, std::make_shared<FakeModule>()), nullptr);
  EXPECT_TRUE(r.find("POST", "/api/m").refuse_declared_length);
}

TEST(ModuleRouter, EveryRouteGetsTheModuleAndTheSharedConfig) {
  auto object = std::make_shared<FakeModule>();
  auto config = std::make_shared<const Config>();
  // The returned router is dropped: handlers() receives its state while the routes are being
  // built, before any request arrives.
  module_router(module_of(ModuleKind::Asr, object), config);
  EXPECT_EQ(object->seen.module, object);
  EXPECT_EQ(object->seen.config, config);
}

TEST(ModuleRouter, RefusesWhatTheRouterCannotTake) {
  auto bad_path = module_of(ModuleKind::Asr, std::make_shared<FakeModule>());
  // The leading slash is missing, which is enough for a refusal.
  bad_path.path = "api/asr";
  EXPECT_THROW(module_router(bad_path, nullptr), Error);
  auto empty_path = module_of(ModuleKind::Lm, std::make_shared<FakeModule>());
  empty_path.path = "";
  EXPECT_THROW(module_router(empty_path, nullptr), Error);
  // Tts needs a websocket handler for its streaming route, and this module leaves it empty.
  EXPECT_THROW(
      module_router(module_of(ModuleKind::Tts, std::make_shared<PostOnlyModule>()), nullptr),
      Error);

  // Two modules on one path, and a path equal to a Tts module's streaming path.
  Router app;
  // Both modules use GET on "/api/m", so the second merge must throw.
  app.merge(module_router(module_of(ModuleKind::Asr, std::make_shared<FakeModule>()), nullptr));
  EXPECT_THROW(
      app.merge(module_router(module_of(ModuleKind::Lm, std::make_shared<FakeModule>()), nullptr)),
      Error);
  Router app2;
  auto tts = module_of(ModuleKind::Tts, std::make_shared<FakeModule>());
  auto asr = module_of(ModuleKind::Asr, std::make_shared<FakeModule>());
  // This equals the Tts path "/api/m" plus "_streaming", and both routes are GET.
  asr.path = "/api/m_streaming";
  app2.merge(module_router(tts, nullptr));
  EXPECT_THROW(app2.merge(module_router(asr, nullptr)), Error);
}

}  // namespace
}  // namespace zorvi::server
