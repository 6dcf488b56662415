/*
 * Maps a built module to its HTTP and WebSocket routes according to its kind. The module's object
 * supplies the handlers, and each one a kind requires is checked before it is registered, so a gap
 * fails when the routes are built and not on a request.
 */
#include "server/modules/module.h"

#include "base/error.h"

namespace zorvi::server {

namespace {
// Passes the handler through unchanged when it is set, which lets the check sit inside the
// registration call.
Handler need(Handler handler, const Module& module, std::string_view which) {
  if (!handler) {
    throw Error("the " + std::string(module_kind_name(module.kind)) + " module offers no " +
                std::string(which) + " handler");
  }
  return handler;
}
}  // namespace

Router module_router(const Module& module, std::shared_ptr<const Config> config) {
  const ModuleState state{module.object, std::move(config)};
  ModuleHandlers h = module.object->handlers(state);
  Router router;
  switch (module.kind) {
    case ModuleKind::Tts:
      router.post(module.path, need(std::move(h.post), module, "POST"));
      // With the path "/api/tts", POST stays there and the WebSocket is served at
      // "/api/tts_streaming".
      router.websocket(module.path + "_streaming",
                       need(std::move(h.websocket), module, "WebSocket"));
      break;
    case ModuleKind::Asr:
    case ModuleKind::Lm:
      router.websocket(module.path, need(std::move(h.websocket), module, "WebSocket"));
      break;
    case ModuleKind::BatchedAsr:
    case ModuleKind::PyBatchedAsr:
    case ModuleKind::Py:
      router.post(module.path, need(std::move(h.post), module, "POST"));
      router.websocket(module.path, need(std::move(h.websocket), module, "WebSocket"));
      break;
    case ModuleKind::Yeno:
      router.websocket(module.send_path, need(std::move(h.websocket), module, "WebSocket"));
      router.websocket(module.recv_path,
                       need(std::move(h.recv_websocket), module, "listener WebSocket"));
      break;
    case ModuleKind::PyPost: {
      // Built by hand because this route also sets a body limit and a flag for declared lengths.
      Route route{"POST", module.path, need(std::move(h.post), module, "POST")};
      route.body_limit = kPyPostBodyLimit;
      route.refuse_declared_length = true;
      router.add(std::move(route));
      break;
    }
  }
  return router;
}

}  // namespace zorvi::server
