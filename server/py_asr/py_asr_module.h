// A Python speech-to-text module: `batch_size` slots served together by one model loop that
// steps the module's script for the whole batch. Its routes reach the script only through the
// slot table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <c10/core/Device.h>

#include "server/batched_asr/slots.h"
#include "server/config/config.h"
#include "server/modules/module.h"

namespace zorvi::server::py_asr {

// Connection ids shared by every Python speech-to-text module of the process, from 1.
std::atomic<std::uint64_t>& py_conn_id_counter();

// A configured number of seconds as a duration, capped at a day so that no value overflows.
std::chrono::steady_clock::duration seconds_limit(double seconds);

class PyBatchedAsrModule : public ModuleObject,
                           public std::enable_shared_from_this<PyBatchedAsrModule> {
 public:
  // Runs the script's `init`, opens the tokenizer, makes the slot table and starts the model
  // loop with a task that logs how it ended.
  static std::shared_ptr<PyBatchedAsrModule> create(const PyBatchedAsrModuleConfig& config,
                                                    std::string path);

  PyBatchedAsrModule(PyBatchedAsrModuleConfig config,
                     std::shared_ptr<batched_asr::AsrSlotTable> slots, std::string path)
      : config_(std::move(config)), slots_(std::move(slots)), path_(std::move(path)) {}

  ModuleHandlers handlers(const ModuleState& state) override;
  std::optional<ModuleInfo> info() const override;

  const PyBatchedAsrModuleConfig& config() const { return config_; }
  batched_asr::AsrSlotTable& slots() const { return *slots_; }

  // The first empty slot, or nothing when every one is taken; throws when its decoder cannot
  // be made or the model loop has ended.
  std::optional<batched_asr::AcquiredSlot> acquire_py_asr_slot() const;

 private:
  PyBatchedAsrModuleConfig config_;
  std::shared_ptr<batched_asr::AsrSlotTable> slots_;
  std::string path_;
};

std::shared_ptr<ModuleObject> build_py_asr_module(const ModuleConfig& entry, const Config& server,
                                                  const c10::Device& device);

}  // namespace zorvi::server::py_asr
