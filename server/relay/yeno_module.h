// The codec relay module: a fixed set of rooms, each fed by at most one producer's codec codes
// and followed by any number of listeners, and the codec every producer copies.
#pragma once

#include <c10/core/Device.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "model/yeno.h"
#include "server/config/config.h"
#include "server/modules/module.h"
#include "server/relay/room.h"
#include "server/runtime/asio.h"

namespace zorvi::server::relay {

// Codebooks of the codes a producer sends.
inline constexpr std::int64_t kRelayCodebooks = 8;

class YenoModule : public ModuleObject, public std::enable_shared_from_this<YenoModule> {
 public:
  // Loads the codec and builds one room per distinct name, each with its keep-alive spawned on
  // `executor`; the first failure is thrown. `default_room` need not name a room.
  static std::shared_ptr<YenoModule> create(const YenoModuleConfig& config,
                                            const c10::Device& device, const Executor& executor);

  YenoModule(Yeno codec, c10::Device device, std::map<std::string, std::shared_ptr<Room>> rooms,
             std::optional<std::string> default_room, bool auth_recv)
      : codec_(std::move(codec)),
        device_(device),
        rooms_(std::move(rooms)),
        default_room_(std::move(default_room)),
        auth_recv_(auth_recv) {}

  // The room of exactly this name, or null.
  std::shared_ptr<Room> room(const std::string& name) const;
  // Never stepped itself: each producer decodes with a copy.
  const Yeno& codec() const { return codec_; }
  const c10::Device& device() const { return device_; }
  const std::optional<std::string>& default_room() const { return default_room_; }
  bool auth_recv() const { return auth_recv_; }

  ModuleHandlers handlers(const ModuleState& state) override;

 private:
  Yeno codec_;
  c10::Device device_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  std::optional<std::string> default_room_;
  bool auth_recv_;
};

// Constructs a "Yeno" entry on the runtime of the calling thread (the builtin module
// registry's constructor).
std::shared_ptr<ModuleObject> build_yeno_module(const ModuleConfig& entry, const Config& server,
                                                const c10::Device& device);

}  // namespace zorvi::server::relay
