// The streaming speech-to-text module: the language model, codec and tokenizer that every
// connection copies, built once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <c10/core/Device.h>

#include "model/asr.h"
#include "model/conditioners.h"
#include "model/lm.h"
#include "model/tokenizer.h"
#include "model/yeno.h"
#include "server/config/config.h"
#include "server/modules/module.h"

namespace zorvi::server::asr {

class AsrModule : public ModuleObject, public std::enable_shared_from_this<AsrModule> {
 public:
  struct Parts {
    MultistreamLm lm_model;
    Yeno audio_tokenizer;
    std::shared_ptr<const Tokenizer> text_tokenizer;
    std::optional<Condition> condition;  // "delay", when the model has conditioners
    std::uint64_t asr_delay_in_tokens = 0;
    double temperature = 0.0;
    std::filesystem::path log_dir;
    std::string instance_name;
  };

  // Loads everything `config` names; the first failure is thrown.
  static std::shared_ptr<AsrModule> create(const AsrModuleConfig& config, const Config& server,
                                           const c10::Device& device);
  explicit AsrModule(Parts parts) : parts_(std::move(parts)) {}

  // Two model steps on silence, on copies: weights touched and buffers allocated before the
  // first client. The module itself is not changed.
  void warmup() const;

  // A fresh batch-1 state over copies of the model and the codec.
  std::unique_ptr<AsrState> new_state() const;

  ModuleHandlers handlers(const ModuleState& state) override;

  const Parts& parts() const { return parts_; }

 private:
  Parts parts_;
};

// Constructs and warms up an "Asr" entry (the builtin module registry's constructor).
std::shared_ptr<ModuleObject> build_asr_module(const ModuleConfig& entry, const Config& server,
                                               const c10::Device& device);

}  // namespace zorvi::server::asr
