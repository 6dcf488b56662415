/*
 * Turns each configured module entry into a built module by looking up the constructor for its
 * kind and calling it with the opened device. Modules are built one after another, and an
 * exception at any point abandons the whole set.
 */
#include "server/modules/build_modules.h"

#include "base/error.h"
#include "model/cpu_threads.h"
#include "server/logging/log.h"
#include "server/modules/device.h"

namespace zorvi::server {

namespace {
constexpr const char* kTarget = "zorvi_server";
}  // namespace

// Adding a kind again replaces its earlier constructor.
void ModuleRegistry::add(ModuleKind kind, ModuleConstructor constructor) {
  constructors_[kind] = std::move(constructor);
}

// The pointer refers into the map, so it must not outlive the registry.
const ModuleConstructor* ModuleRegistry::find(ModuleKind kind) const {
  auto it = constructors_.find(kind);
  return it == constructors_.end() ? nullptr : &it->second;
}

std::vector<Module> build_modules(const WorkerArgs& args, Config config,
                                  const ModuleRegistry& registry) {
  // Loading runs kernels on this runtime worker, whose team would otherwise idle beside the
  // sessions' for the process's life.
  const KernelThreadsRelease release;
  // Opened before the loop, so a missing device is reported before any module starts loading.
  const c10::Device device = open_device(args.cpu);
  std::vector<Module> modules;
  modules.reserve(config.modules.size());
  for (const auto& [name, entry] : config.modules) {
    const ModuleConstructor* construct = registry.find(entry.kind);
    if (construct == nullptr) {
      throw Error("module " + name + ": the " + std::string(module_kind_name(entry.kind)) +
                  " kind is not available in this build");
    }
    Module module;
    module.kind = entry.kind;
    module.object = (*construct)(entry, config, device);
    // Checked here because module_router and Module::info dereference the object without testing
    // it.
    if (!module.object) {
      throw Error("module " + name + ": its constructor returned no module");
    }
    module.path = entry.path;
    module.send_path = entry.send_path;
    module.recv_path = entry.recv_path;
    modules.push_back(std::move(module));
  }
  return modules;
}

}  // namespace zorvi::server
