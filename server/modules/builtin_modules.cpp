#include "server/modules/build_modules.h"

namespace zorvi::server {

// Each service module adds its constructor here as it lands.
const ModuleRegistry& builtin_modules() {
  static const ModuleRegistry registry = [] {
    ModuleRegistry r;
    return r;
  }();
  return registry;
}

}  // namespace zorvi::server
