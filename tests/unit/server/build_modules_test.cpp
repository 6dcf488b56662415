/*
 * Tests how configured entries become module objects and what is logged around their warm-up. A
 * registry maps each module kind to a constructor, and the builder calls the matching one per
 * entry, handing over the entry, the whole config and the device. Fakes replace the real
 * constructors, so no model files are needed. Errors are checked for their text and for what
 * happens to modules that were already built.
 */
#include <gtest/gtest.h>

#include <ATen/Context.h>

#include "base/error.h"
#include "server/logging/capture.h"
#include "server/modules/build_modules.h"
#include "server/modules/warm_up.h"

namespace zorvi::server {
namespace {

// Does no serving; its name lets a test tell which entry an object was built from.
class FakeModule : public ModuleObject {
 public:
  explicit FakeModule(std::string name) : name(std::move(name)) {}
  ModuleHandlers handlers(const ModuleState&) override { return {}; }
  std::string name;
};

ModuleConfig entry(ModuleKind kind, std::string path) {
  ModuleConfig e;
  e.kind = kind;
  e.path = std::move(path);
  return e;
}

// Asking for the CPU lets the tests run on machines without a CUDA device.
WorkerArgs cpu_args() {
  WorkerArgs a;
  a.cpu = true;
  a.config = "c.toml";
  return a;
}

TEST(BuildModules, OneModulePerEntryWithItsRouteKeys) {
  Config config;
  config.instance_name = "inst";
  config.modules["a_tts"] = entry(ModuleKind::Tts, "/api/tts");
  config.modules["b_asr"] = entry(ModuleKind::Asr, "/api/asr");
  ModuleConfig relay;
  relay.kind = ModuleKind::Yeno;
  relay.send_path = "/api/send";
  relay.recv_path = "/api/recv";
  // Both relays share the same settings and differ only in their key. The letter prefixes make the
  // order of insertion and the sorted order the same.
  config.modules["c_relay"] = relay;
  config.modules["d_relay"] = relay;

  std::vector<std::string> seen;
  ModuleRegistry registry;
  // One constructor serves three kinds. It notes the kind on each call, so the list shows both the
  // order of the calls and that none was repeated.
  auto fake = [&](const ModuleConfig& e, const Config& c, const c10::Device& device) {
    EXPECT_EQ(c.instance_name, "inst");
    EXPECT_TRUE(device.is_cpu());
    seen.push_back(std::string(module_kind_name(e.kind)));
    return std::make_shared<FakeModule>(e.path);
  };
  for (auto kind : {ModuleKind::Tts, ModuleKind::Asr, ModuleKind::Yeno}) registry.add(kind, fake);

  const auto modules = build_modules(cpu_args(), config, registry);
  ASSERT_EQ(modules.size(), 4u);
  EXPECT_EQ(seen, (std::vector<std::string>{"Tts", "Asr", "Yeno", "Yeno"}));
  EXPECT_EQ(modules[0].kind, ModuleKind::Tts);
  EXPECT_EQ(modules[0].path, "/api/tts");
  EXPECT_EQ(static_cast<FakeModule&>(*modules[1].object).name, "/api/asr");
  EXPECT_EQ(modules[2].send_path, "/api/send");
  EXPECT_EQ(modules[3].recv_path, "/api/recv");
  // Equal settings must still give two separate objects, not one shared between the routes.
  EXPECT_NE(modules[2].object, modules[3].object);
}

TEST(BuildModules, NoModulesIsNoError) {
  EXPECT_TRUE(build_modules(cpu_args(), Config{}, ModuleRegistry{}).empty());
}

TEST(BuildModules, WithoutCpuNeedsACudaDevice) {
  // The failure can only be provoked where no CUDA device is present, so other machines skip the
  // test.
  if (at::hasCUDA()) GTEST_SKIP() << "a CUDA device is present";
  WorkerArgs args = cpu_args();
  args.cpu = false;
  try {
    build_modules(args, Config{}, ModuleRegistry{});
    FAIL() << "built without a device";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("CUDA"), std::string::npos) << e.what();
  }
}

TEST(BuildModules, FirstFailureIsPassedOnUnchangedAndReleasesWhatWasBuilt) {
  Config config;
  config.modules["a"] = entry(ModuleKind::Lm, "/a");
  config.modules["b"] = entry(ModuleKind::Asr, "/b");
  config.modules["c"] = entry(ModuleKind::Lm, "/c");
  // A weak pointer watches the module without keeping it alive. It expires only once the builder
  // has let go of "a" after "b" failed.
  std::weak_ptr<FakeModule> first;
  int constructed = 0;
  ModuleRegistry registry;
  registry.add(ModuleKind::Lm, [&](const ModuleConfig& e, const Config&, const c10::Device&) {
    ++constructed;
    auto m = std::make_shared<FakeModule>(e.path);
    first = m;
    return m;
  });
  registry.add(
      ModuleKind::Asr,
      [](const ModuleConfig&, const Config&, const c10::Device&) -> std::shared_ptr<ModuleObject> {
        // The inner error is the cause. The expected text below has both levels, so wrapping the
        // error again or dropping the cause would fail the test.
        throw Error("cannot load lm_model_file", Error("No such file or directory"));
      });
  try {
    build_modules(cpu_args(), config, registry);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "cannot load lm_model_file\n\nCaused by:\n    No such file or directory");
  }
  EXPECT_EQ(constructed, 1);  // "c" is never visited
  EXPECT_TRUE(first.expired());
}

TEST(BuildModules, KindWithoutConstructorIsAnError) {
  Config config;
  // The registry is empty, so the lookup fails for this kind. The message must name both the
  // config key and the kind, which tells the operator which entry to change.
  config.modules["voice"] = entry(ModuleKind::PyPost, "/api/voice");
  try {
    build_modules(cpu_args(), config, ModuleRegistry{});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "module voice: the PyPost kind is not available in this build");
  }
}

TEST(WarmUp, LinesAroundTheWarmUp) {
  // Capturing has to begin before the warm-up calls, or their lines would be missed.
  log::CapturedLogs logs;
  std::vector<std::string> order;
  warm_up_asr([&] { order.push_back("asr step"); });
  warm_up_tts("alice", [&] { order.push_back("tts run"); });
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.target, "zorvi_server");
    EXPECT_EQ(r.level, log::Level::Info);
  }
  const auto records = logs.records();
  // Stops before the indexing below if a line is missing.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "warming up the asr");
  EXPECT_EQ(records[1].message, "done warming up the asr, ready to roll!");
  EXPECT_EQ(records[2].message, "warming up the tts");
  // The field is compared in its quoted form, so the quotes are part of the expected value.
  EXPECT_EQ(*records[2].field("voice"), "\"alice\"");
  EXPECT_EQ(records[3].message, "done warming up the tts, ready to roll!");
  EXPECT_EQ(order, (std::vector<std::string>{"asr step", "tts run"}));
}

TEST(WarmUp, FailureKeepsTheStartLineOnly) {
  log::CapturedLogs logs;
  // The error must reach the caller, and the line saying the server is ready must not appear after
  // a failed step.
  EXPECT_THROW(warm_up_asr([] { throw Error("step failed"); }), Error);
  EXPECT_EQ(logs.with_message("warming up the asr").size(), 1u);
  EXPECT_TRUE(logs.with_message("done warming up the asr, ready to roll!").empty());
}

}  // namespace
}  // namespace zorvi::server
