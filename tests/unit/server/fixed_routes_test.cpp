/*
 * Runs the handlers of the fixed routes on built requests and checks status, body and log records.
 * InfoModule takes the place of real modules in an AppState, so a test decides what a module
 * reports and when it fails. The handlers come straight from the route functions or, for the
 * tracing test, from the complete app_router. The metrics body is also given to promtool when that
 * program is installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/wait.h>

#include "http_test_support.h"
#include "base/error.h"
#include "server/fixed_routes.h"
#include "server/logging/capture.h"
#include "server/metrics.h"

namespace zorvi::server {
namespace {

using testing::call;
using testing::request;

// Reports the information it was built with and answers every request with an empty 200. An empty
// optional means that the module has no entry in the list.
class InfoModule : public ModuleObject {
 public:
  explicit InfoModule(std::optional<ModuleInfo> info) : info_(std::move(info)) {}
  ModuleHandlers handlers(const ModuleState&) override {
    // The lambda captures nothing, so the coroutine does not depend on the lambda object staying
    // alive.
    auto h = [](HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return HttpResponse::empty(200);
    };
    return {h, h, h};
  }
  std::optional<ModuleInfo> info() const override {
    if (fail_) throw Error("slot table unavailable");
    return info_;
  }
  // Public so that a test can switch a module to failing after it has been put into the state.
  bool fail_ = false;

 private:
  std::optional<ModuleInfo> info_;
};

TEST(FixedRoutes, RefuseAnyQueryParameter) {
  // Only non-empty parts count as parameters. "?&" splits into two empty parts and passes; "?&a="
  // has "a=" after an empty one and is refused, and "?x" is refused even without a value.
  const std::pair<std::string, bool> cases[] = {
      {"/metrics", false},    {"/metrics?", false}, {"/metrics?&", false},
      {"/metrics?x=1", true}, {"/metrics?x", true}, {"/metrics?&a=", true},
  };
  for (const auto& [target, refused] : cases) {
    SCOPED_TRACE(target);
    const auto reply = refuse_query_parameters(request("GET", target));
    EXPECT_EQ(reply.has_value(), refused);
    if (reply) {
      EXPECT_EQ(reply->status, 400u);
      EXPECT_TRUE(reply->body.starts_with("Failed to deserialize query string"));
    }
  }
}

TEST(FixedRoutes, ModulesInfoListsOnlyModulesWithAnEntryInOrder) {
  auto state = std::make_shared<AppState>();
  // The path uses the count before insertion, so the modules get /p0, /p1 and /p2.
  auto add = [&](ModuleKind kind, std::optional<ModuleInfo> info) {
    Module m;
    m.kind = kind;
    m.path = "/p" + std::to_string(state->modules.size());
    m.object = std::make_shared<InfoModule>(std::move(info));
    state->modules.push_back(std::move(m));
  };
  add(ModuleKind::BatchedAsr,
      ModuleInfo{{"type", "batched_asr"}, {"used_slots", "0"}, {"total_slots", "4"}});
  // Placed between two modules with entries, to show that it is skipped without a gap or a null in
  // the JSON array.
  add(ModuleKind::Tts, std::nullopt);
  add(ModuleKind::Py, ModuleInfo{{"type", "py"}, {"script", "tts.py"}});
  const HttpResponse r = call(modules_info_route(state), request("GET", "/api/modules_info"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(
      r.body,
      R"([{"type":"batched_asr","used_slots":"0","total_slots":"4"},{"type":"py","script":"tts.py"}])");

  log::CapturedLogs logs;
  // The cast holds because add stores an InfoModule in every module. One failing module turns the
  // whole reply into a 500, although the Py module could still report.
  static_cast<InfoModule&>(*state->modules[0].object).fail_ = true;
  const HttpResponse failed = call(modules_info_route(state), request("GET", "/api/modules_info"));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "slot table unavailable");
}

TEST(FixedRoutes, AppRouterTracesFixedRoutesButNotModuleRoutes) {
  auto state = std::make_shared<AppState>();
  Module m;
  m.kind = ModuleKind::Lm;
  m.path = "/api/chat";
  m.object = std::make_shared<InfoModule>(std::nullopt);
  state->modules.push_back(std::move(m));
  const Router router =
      app_router(state, std::filesystem::temp_directory_path(), std::make_shared<const Config>());
  // Capturing starts after the router is built, so the counts below concern the two requests only.
  log::CapturedLogs logs;
  call(router.find("GET", "/api/chat").handler, request("GET", "/api/chat"));
  EXPECT_TRUE(logs.with_message("started processing request").empty());
  // Fixed routes refuse query parameters, so this request ends in a 400. That shows that refused
  // requests are traced too, and that the auth_id value is masked in the logged address.
  call(router.find("GET", "/api/build_info").handler, request("GET", "/api/build_info?auth_id=k1"));
  ASSERT_EQ(logs.with_message("started processing request").size(), 1u);
  const auto finished = logs.with_message("finished processing request");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(*finished[0].field("status"), "400");
  EXPECT_EQ(*finished[0].field("uri"), "\"/api/build_info?auth_id=***\"");
}

TEST(FixedRoutes, MetricsAreValidExpositionOnceTouched) {
  // Counters, a gauge-like channel metric and histograms are touched first, so the body has
  // samples to check.
  metrics::asr_connect().inc();
  metrics::asr_open_channels().inc();
  metrics::asr_model_step_duration().observe(0.02);
  metrics::py_post_model_duration().observe(1.5);
  const HttpResponse r = call(metrics_route(), request("GET", "/metrics"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; version=0.0.4");
  EXPECT_NE(r.body.find("asr_connect"), std::string::npos);
  // The checks above still count on a machine without promtool; only the syntax check is skipped.
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  const auto path = std::filesystem::temp_directory_path() / "zorvi_metrics_exposition.txt";
  std::ofstream(path) << r.body;
  const auto report = path.string() + ".out";
  // Standard output goes to the report first and standard error is then joined to it, so findings
  // holds both.
  const std::string cmd = "promtool check metrics < " + path.string() + " > " + report + " 2>&1";
  // The result is a wait status, not an exit code, so it has to be unpacked with the macros below.
  const int status = std::system(cmd.c_str());
  std::ifstream in(report);
  const std::string findings((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // Exit 3 is promtool's lint verdict: the fixed counter names carry no "_total" suffix. A
  // body it cannot parse exits 1 and says "error while linting".
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3))
      << findings;
  EXPECT_EQ(findings.find("error while linting"), std::string::npos) << findings;
  std::filesystem::remove(path);
  std::filesystem::remove(report);
}

}  // namespace
}  // namespace zorvi::server
