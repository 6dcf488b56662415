// Turning the configured `modules` table into built modules: the compute device, one
// constructor per kind, and the warm-up lines of the kinds that warm up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <c10/core/Device.h>

#include "server/cli/args.h"
#include "server/config/config.h"
#include "server/modules/module.h"

namespace zorvi::server {

// Builds the module state of one entry (and warms it up where its kind does). `config` and
// `device` are the server's; the Python-hosted kinds use neither.
using ModuleConstructor = std::function<std::shared_ptr<ModuleObject>(
    const ModuleConfig& entry, const Config& config, const c10::Device& device)>;

class ModuleRegistry {
 public:
  void add(ModuleKind kind, ModuleConstructor constructor);
  const ModuleConstructor* find(ModuleKind kind) const;

 private:
  std::map<ModuleKind, ModuleConstructor> constructors_;
};

// The constructors of every module kind this program carries (builtin_modules.cpp).
const ModuleRegistry& builtin_modules();

// Opens the device (the CPU with --cpu, else CUDA device 0, also when no module is
// configured), then builds every entry of `config.modules` in the table's order, one after
// another. The first error (device, a kind without a constructor, a constructor or warm-up
// failure) is thrown unchanged and the modules built so far are released.
std::vector<Module> build_modules(const WorkerArgs& args, Config config,
                                  const ModuleRegistry& registry = builtin_modules());

}  // namespace zorvi::server
