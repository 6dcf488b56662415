// A built module as the HTTP front sees it: its kind, its route paths, the object that serves
// its routes, and what "/api/modules_info" shows of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/config/config.h"
#include "server/http/router.h"

namespace zorvi::server {

// The body limit of the PyPost route, which uploads whole voice samples.
inline constexpr std::size_t kPyPostBodyLimit = 16 * 1024 * 1024;

// The text pairs of one "/api/modules_info" entry, in the order they are written.
using ModuleInfo = std::vector<std::pair<std::string, std::string>>;

class ModuleObject;

// What every route of one module gets: the module object and the shared server configuration
// (read for `authorized_ids`).
struct ModuleState {
  std::shared_ptr<ModuleObject> module;
  std::shared_ptr<const Config> config;
};

// The handlers a module offers; which of them a kind needs is fixed by module_router.
struct ModuleHandlers {
  Handler post;            // POST on `path`
  Handler websocket;       // WebSocket GET on `path` ("{path}_streaming" for Tts, `send_path`
                           // for Yeno)
  Handler recv_websocket;  // Yeno only: WebSocket GET on `recv_path`
};

// Implemented by each service for its module state.
class ModuleObject {
 public:
  virtual ~ModuleObject() = default;
  virtual ModuleHandlers handlers(const ModuleState& state) = 0;
  // The "/api/modules_info" entry; nothing for kinds that have none.
  virtual std::optional<ModuleInfo> info() const { return std::nullopt; }
};

struct Module {
  ModuleKind kind = ModuleKind::Tts;
  std::string path;       // every kind but Yeno
  std::string send_path;  // Yeno
  std::string recv_path;  // Yeno
  std::shared_ptr<ModuleObject> object;

  std::optional<ModuleInfo> info() const { return object->info(); }
};

// The routes of one module, each with its ModuleState attached. A path the router cannot take
// (empty, not beginning with "/"), or a handler the kind needs and the module lacks, throws.
Router module_router(const Module& module, std::shared_ptr<const Config> config);

}  // namespace zorvi::server
