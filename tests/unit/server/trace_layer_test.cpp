/*
 * Wraps small handlers in trace_layer and checks which log records one request leaves behind.
 * CapturedLogs must exist before the call, since the records are looked up in it by message
 * afterwards.
 */
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "base/error.h"
#include "server/http/trace_layer.h"
#include "server/logging/capture.h"

namespace zorvi::server {
namespace {

using testing::call;
using testing::request;

Handler replying(unsigned status) {
  return [status](HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::empty(status);
  };
}

TEST(TraceLayer, ServerErrorsAreReportedAtError) {
  // The pairs sit on both sides of the edge: 499 is not reported as a failure, while 500 and 599
  // are.
  const std::pair<unsigned, bool> cases[] = {{200, false}, {404, false}, {499, false},
                                             {500, true},  {503, true},  {599, true}};
  for (const auto& [status, reported] : cases) {
    SCOPED_TRACE(status);
    log::CapturedLogs logs;
    EXPECT_EQ(call(trace_layer(replying(status)), request("GET", "/x")).status, status);
    EXPECT_EQ(logs.with_message("started processing request").size(), 1u);
    const auto finished = logs.with_message("finished processing request");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].level, log::Level::Debug);
    EXPECT_EQ(*finished[0].field("status"), std::to_string(status));
    EXPECT_NE(finished[0].field("latency"), nullptr);
    const auto failed = logs.with_message("response failed");
    EXPECT_EQ(failed.size(), reported ? 1u : 0u);
    if (reported) {
      EXPECT_EQ(failed[0].level, log::Level::Error);
    }
  }
}

TEST(TraceLayer, AFailingHandlerIsReportedAndPassedOn) {
  log::CapturedLogs logs;
  Handler failing = [](HttpRequest&) -> asio::awaitable<HttpResponse> {
    throw Error("handler broke");
    // This is not reached, but the co_return makes the lambda a coroutine, so the exception is
    // raised when the handler is awaited and not when it is called.
    co_return HttpResponse::empty(200);
  };
  EXPECT_THROW(call(trace_layer(failing), request("GET", "/x?auth_id=k")), Error);
  const auto failed = logs.with_message("response failed");
  ASSERT_EQ(failed.size(), 1u);
  // The uri is logged in quotes with the value of auth_id masked, so the key "k" does not appear
  // in the field.
  EXPECT_EQ(*failed[0].field("uri"), "\"/x?auth_id=***\"");
}

}  // namespace
}  // namespace zorvi::server
