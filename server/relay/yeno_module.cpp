/*
 * Builds the relay module from its configuration entry and supplies its two WebSocket handlers.
 * The room map is filled before construction and not changed afterwards, so lookups take no lock.
 */
#include "server/relay/yeno_module.h"

#include <utility>

#include "server/relay/routes.h"
#include "server/runtime/runtime.h"
#include "server/runtime/task.h"

namespace zorvi::server::relay {

std::shared_ptr<YenoModule> YenoModule::create(const YenoModuleConfig& config,
                                               const c10::Device& device,
                                               const Executor& executor) {
  // Loaded first, so a failure here throws before any keep-alive has been spawned.
  Yeno codec = Yeno::load(config.audio_tokenizer_file, kRelayCodebooks, device);
  std::map<std::string, std::shared_ptr<Room>> rooms;
  for (const std::string& name : config.rooms) {
    // Without this skip a repeated name would spawn a keep-alive for a room the map then rejects;
    // "a", "b", "a" gives two rooms.
    if (rooms.contains(name)) continue;
    auto room = make_room();
    // Runs as long as the process: nothing awaits or stops it.
    spawn(executor, room_keepalive(room->producer));
    rooms.emplace(name, std::move(room));
  }
  return std::make_shared<YenoModule>(std::move(codec), device, std::move(rooms),
                                      config.default_room, config.auth_recv);
}

// An unknown name does not fall back to default_room_, so callers must handle null.
std::shared_ptr<Room> YenoModule::room(const std::string& name) const {
  const auto it = rooms_.find(name);
  return it == rooms_.end() ? nullptr : it->second;
}

ModuleHandlers YenoModule::handlers(const ModuleState& state) {
  ModuleHandlers h;
  // shared_from_this needs a module already owned by a shared_ptr, as create returns it; each
  // handler then keeps the module alive.
  h.websocket = yeno_streaming_send(shared_from_this(), state.config);
  h.recv_websocket = yeno_streaming(shared_from_this(), state.config);
  return h;
}

std::shared_ptr<ModuleObject> build_yeno_module(const ModuleConfig& entry, const Config&,
                                                const c10::Device& device) {
  return YenoModule::create(entry.as<YenoModuleConfig>(), device, Runtime::current().executor());
}

}  // namespace zorvi::server::relay
