/*
 * Builds the handlers that report on the server and assembles them, the static files and the
 * module routes into one router. Each reporting handler first refuses a request with query
 * parameters, then produces its reply, with failures turned into a reply too. The module list is
 * shared by pointer between the info handler and the assembly.
 */
#include "server/fixed_routes.h"

#include "server/build_info.h"
#include "server/http/query.h"
#include "server/http/static_files.h"
#include "server/http/trace_layer.h"
#include "server/metrics.h"
#include "server/protocol/info_json.h"
#include "server/http/utils.h"

namespace zorvi::server {

std::optional<HttpResponse> refuse_query_parameters(const HttpRequest& request) {
  if (!request.query) return std::nullopt;
  const auto pairs = query_pairs(*request.query);
  if (pairs.empty()) return std::nullopt;
  // Only the first parameter is named: `?a=1&b=2` complains about `a`.
  return HttpResponse::text(400, "Failed to deserialize query string: unknown field `" +
                                     pairs.front().first + "`, there are no fields");
}

Handler build_info_route() {
  return [](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    if (auto refused = refuse_query_parameters(request)) co_return std::move(*refused);
    co_return json_or_error_reply([] { return write_build_info_json(make_build_info()); });
  };
}

Handler modules_info_route(std::shared_ptr<const AppState> state) {
  // The coroutine reads `state` from the closure, not from its own frame, so the handler must
  // outlive the reply in progress.
  return [state = std::move(state)](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    if (auto refused = refuse_query_parameters(request)) co_return std::move(*refused);
    co_return json_or_error_reply([&] {
      std::vector<ModuleInfo> infos;
      for (const auto& module : state->modules) {
        // A module that gives no info is left out, so the list can be shorter than the module
        // list.
        if (auto info = module.info()) infos.push_back(std::move(*info));
      }
      return write_modules_info_json(infos);
    });
  };
}

Handler metrics_route() {
  return [](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    if (auto refused = refuse_query_parameters(request)) co_return std::move(*refused);
    try {
      co_return HttpResponse::with_type(200, metrics::kContentType,
                                        metrics::Registry::global().encode());
    } catch (const std::exception& e) {
      co_return HttpResponse::text(500, e.what());
    }
  };
}

Router app_router(std::shared_ptr<const AppState> state, const std::filesystem::path& static_dir,
                  std::shared_ptr<const Config> config) {
  Router router;
  router.get("/api/build_info", build_info_route());
  router.get("/api/modules_info", modules_info_route(state));
  router.get("/metrics", metrics_route());
  router.set_fallback(static_files_handler(static_dir), /*quick=*/true);
  // Keep this between the fallback and the merges: the trace layer is to hold the fixed routes and
  // static files, with module routes added after it.
  router.layer(trace_layer);
  for (const auto& module : state->modules) router.merge(module_router(module, config));
  return router;
}

}  // namespace zorvi::server
