// The routes that report on the server itself, and the assembly of the application router.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "server/http/router.h"
#include "server/modules/module.h"

namespace zorvi::server {

// The state of the fixed routes: the built modules, in build order, never changed.
struct AppState {
  std::vector<Module> modules;
};

// The 400 reply for a query that holds any parameter, or nothing for an absent or empty one.
std::optional<HttpResponse> refuse_query_parameters(const HttpRequest& request);

Handler build_info_route();
Handler modules_info_route(std::shared_ptr<const AppState> state);
Handler metrics_route();

// The fixed routes and the static-file fallback rooted at `static_dir`, inside the trace layer,
// then the routes of every module. A module route the router cannot take throws Error.
Router app_router(std::shared_ptr<const AppState> state, const std::filesystem::path& static_dir,
                  std::shared_ptr<const Config> config);

}  // namespace zorvi::server
