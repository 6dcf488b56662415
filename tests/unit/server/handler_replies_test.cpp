/*
 * Checks how handler failures become HTTP replies and what is logged alongside. error_reply sends
 * the complete cause chain to the client, while json_or_error_reply sends the outermost message
 * and leaves the chain to the log. Errors with causes are built by chain, and CapturedLogs
 * collects the records of each call.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/error.h"
#include "server/logging/capture.h"
#include "server/http/utils.h"

namespace zorvi::server {
namespace {

// Takes the messages from outermost to innermost and must get at least one. It starts with the
// last and wraps outwards: for outer, middle, inner it makes inner, then middle around it, then
// outer.
Error chain(std::vector<std::string> messages) {
  Error e(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = Error(*it, e);
  return e;
}

TEST(ErrorReply, BodyIsTheFullFormAndIsLogged) {
  // A single cause is printed without a number; from two causes on they are numbered from 0.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"boom"}, "boom"},
      {{"outer", "inner"}, "outer\n\nCaused by:\n    inner"},
      {{"outer", "middle", "inner"}, "outer\n\nCaused by:\n    0: middle\n    1: inner"},
  };
  for (const auto& [messages, body] : cases) {
    // Created anew for each case, so exactly one record is expected every time.
    log::CapturedLogs logs;
    const HttpResponse r = error_reply(HttpError(chain(messages)));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, body);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "zorvi_server::utils");
    // The record has no message of its own; the error text is in the "err" field.
    EXPECT_EQ(records[0].message, "");
    ASSERT_NE(records[0].field("err"), nullptr);
    EXPECT_EQ(*records[0].field("err"), body);
  }
}

TEST(ErrorReply, AnyExceptionConvertsWithoutLoss) {
  try {
    throw std::runtime_error("plain failure");
  } catch (...) {
    log::CapturedLogs logs;
    // Takes no argument and picks up the exception being handled, so it must be called inside the
    // catch block.
    EXPECT_EQ(error_reply(HttpError::current()).body, "plain failure");
  }
}

TEST(JsonOrErrorReply, ValueIsJsonAndErrorShowsOnlyItsOwnMessage) {
  const HttpResponse ok = json_or_error_reply([] { return std::string("[]"); });
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.headers.get("content-type"), "application/json");
  EXPECT_EQ(ok.body, "[]");

  log::CapturedLogs logs;
  // The return type is written out because the body only throws, and would otherwise be deduced as
  // void.
  const HttpResponse failed = json_or_error_reply([]() -> std::string {
    throw chain({"cannot list modules", "slot table poisoned"});
  });
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body, "cannot list modules");
  const auto records = logs.with_message("returning internal server error 500");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].field("err"), "cannot list modules\n\nCaused by:\n    slot table poisoned");
}

}  // namespace
}  // namespace zorvi::server
