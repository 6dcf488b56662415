// The conversation module: the codec, the speech language model and the tokenizer that every
// conversation copies or shares, built once at start-up and read-only afterwards.
#pragma once

#include <c10/core/Device.h>

#include <filesystem>
#include <memory>
#include <string>

#include "model/config.h"
#include "model/lm.h"
#include "model/tokenizer.h"
#include "model/yeno.h"
#include "server/config/config.h"
#include "server/modules/module.h"

namespace zorvi::server::lm {

class LmModule : public ModuleObject, public std::enable_shared_from_this<LmModule> {
 public:
  struct Parts {
    Yeno codec;        // never stepped: each session steps its own copy
    MultistreamLm lm;  // likewise; copies share the weights
    c10::Device device;
    std::string instance_name;
    std::filesystem::path log_dir;
    std::shared_ptr<const Tokenizer> text_tokenizer;
    LmGenerationConfig gen;
  };

  // Loads everything `config` names, in this order: element type, codec, tokenizer, weights,
  // model. The first failure is thrown; a tokenizer failure names the file, with the library's
  // error as its cause.
  static std::shared_ptr<LmModule> create(const LmModuleConfig& config, const Config& server,
                                          const c10::Device& device);
  explicit LmModule(Parts parts) : parts_(std::move(parts)) {}

  ModuleHandlers handlers(const ModuleState& state) override;

  const Parts& parts() const { return parts_; }

 private:
  Parts parts_;
};

// Constructs an "Lm" entry (the builtin module registry's constructor).
std::shared_ptr<ModuleObject> build_lm_module(const ModuleConfig& entry, const Config& server,
                                              const c10::Device& device);

}  // namespace zorvi::server::lm
