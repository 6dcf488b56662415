// The voice-embedding module: a posted voice sample becomes the speaker embedding that the
// module's script computes, served by one processing loop that owns the script's Processor.
#pragma once

#include <memory>

#include <c10/core/Device.h>

#include "server/config/config.h"
#include "server/modules/module.h"
#include "server/py_post/voice_query.h"
#include "server/runtime/blocking_channel.h"

namespace zorvi::server::py_post {

class PyPostModule : public ModuleObject, public std::enable_shared_from_this<PyPostModule> {
 public:
  // Loads the script ("voice.py" unless `script` is set) and its Processor, then starts the
  // processing loop and a task that logs how the loop ended.
  static std::shared_ptr<PyPostModule> create(const PyPostModuleConfig& config);

  explicit PyPostModule(BlockingSender<VoiceQuery> queries) : queries_(std::move(queries)) {}

  ModuleHandlers handlers(const ModuleState& state) override;

  // Queues a query without waiting; throws ChannelClosed ("sending on a closed channel") once
  // the loop is gone.
  void send(VoiceQuery query) const { queries_.send(std::move(query)); }

 private:
  // send() only reads the sender's shared core.
  mutable BlockingSender<VoiceQuery> queries_;
};

std::shared_ptr<ModuleObject> build_py_post_module(const ModuleConfig& entry, const Config& server,
                                                   const c10::Device& device);

}  // namespace zorvi::server::py_post
