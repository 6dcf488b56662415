// A batched speech-to-text module: `batch_size` slots served together by one model loop that
// owns the model state. Its routes reach the model only through the slot table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <c10/core/Device.h>

#include "server/batched_asr/slots.h"
#include "server/config/config.h"
#include "server/modules/module.h"

namespace zorvi::server::batched_asr {

// The asr delay of this module, in steps: with `conditioning_delay` set, 12.5 x that delay
// truncated (negative or NaN counting as 0) plus 1; otherwise `asr_delay_in_tokens`.
std::uint64_t batched_asr_delay(const AsrModuleConfig& config);

class BatchedAsrModule : public ModuleObject,
                         public std::enable_shared_from_this<BatchedAsrModule> {
 public:
  // Loads the models, makes the slot table and starts the model loop (and the token-log writer
  // when `log_frequency_s` is set); returns without waiting for the warm-up.
  static std::shared_ptr<BatchedAsrModule> create(std::uint64_t batch_size,
                                                  const AsrModuleConfig& config,
                                                  const Config& server, const c10::Device& device,
                                                  std::string path);

  BatchedAsrModule(AsrModuleConfig config, std::shared_ptr<AsrSlotTable> slots, std::string path)
      : config_(std::move(config)), slots_(std::move(slots)), path_(std::move(path)) {}

  ModuleHandlers handlers(const ModuleState& state) override;
  std::optional<ModuleInfo> info() const override;

  const AsrModuleConfig& config() const { return config_; }
  AsrSlotTable& slots() const { return *slots_; }
  std::uint64_t batch_size() const { return slots_->batch_size(); }

 private:
  AsrModuleConfig config_;
  std::shared_ptr<AsrSlotTable> slots_;
  std::string path_;
};

std::shared_ptr<ModuleObject> build_batched_asr_module(const ModuleConfig& entry,
                                                       const Config& server,
                                                       const c10::Device& device);

}  // namespace zorvi::server::batched_asr
