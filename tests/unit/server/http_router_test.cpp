/*
 * Tests route lookup without sockets: a router is filled with handlers that answer a fixed text,
 * find() picks a route for a method and path, and call() runs its handler on a made-up request.
 * The reply's text then tells which handler was chosen. Lookup always yields something to run, so
 * a wrong method or an unknown path shows up as a reply, not as a missing result.
 */
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "base/error.h"
#include "server/http/router.h"

namespace zorvi::server {
namespace {

using testing::call;
using testing::request;

// The coroutine reads the text from the lambda's own copy, so the Handler must stay alive until
// its reply is complete.
Handler answer(std::string text) {
  return [text](HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, text);
  };
}

TEST(Router, MatchesMethodAndExactPath) {
  Router r;
  r.get("/a", answer("get a"));
  r.post("/a", answer("post a"));
  r.set_fallback(answer("fallback"));
  const std::tuple<std::string, std::string, unsigned, std::string> cases[] = {
      {"GET", "/a", 200, "get a"}, {"HEAD", "/a", 200, "get a"},    {"POST", "/a", 200, "post a"},
      {"PUT", "/a", 405, ""},      {"GET", "/a/", 200, "fallback"}, {"POST", "/b", 200, "fallback"},
  };
  for (const auto& [method, path, status, body] : cases) {
    SCOPED_TRACE(method + " " + path);
    // HEAD runs the GET handler and still has its body at this level. PUT gets 405 because "/a" is
    // known, while "/a/" is another path and goes to the fallback.
    const HttpResponse res = call(r.find(method, path).handler, request(method, path));
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, body);
  }
}

TEST(Router, WrongMethodNamesTheAllowedOnes) {
  Router r;
  r.post("/api/tts", answer("tts"));
  r.websocket("/api/tts_streaming", answer("ws"));
  const HttpResponse post_only =
      call(r.find("GET", "/api/tts").handler, request("GET", "/api/tts"));
  EXPECT_EQ(post_only.status, 405);
  EXPECT_EQ(post_only.headers.get("allow"), "POST");
  const HttpResponse get_only =
      call(r.find("POST", "/api/tts_streaming").handler, request("POST", "/api/tts_streaming"));
  EXPECT_EQ(get_only.status, 405);
  EXPECT_EQ(get_only.headers.get("allow"), "GET,HEAD");
  EXPECT_TRUE(r.find("GET", "/api/tts_streaming").websocket);
}

TEST(Router, RefusesPathsItCannotTake) {
  Router r;
  r.get("/x", answer("x"));
  EXPECT_THROW(r.get("", answer("")), Error);
  EXPECT_THROW(r.post("api", answer("")), Error);
  // A duplicate is the same method and path together: POST "/x" may join GET "/x", but then a
  // merge that brings a second POST "/x" must throw.
  EXPECT_THROW(r.get("/x", answer("again")), Error);
  EXPECT_NO_THROW(r.post("/x", answer("post x")));
  Router other;
  other.post("/x", answer("dup"));
  EXPECT_THROW(r.merge(std::move(other)), Error);
}

TEST(Router, BodyLimitsFollowTheRoute) {
  Router r;
  r.post("/small", answer(""));
  Route big{"POST", "/big", answer("")};
  big.body_limit = 16 * 1024 * 1024;
  big.refuse_declared_length = true;
  r.add(std::move(big));
  EXPECT_EQ(r.find("POST", "/small").body_limit, kDefaultBodyLimit);
  EXPECT_FALSE(r.find("POST", "/small").refuse_declared_length);
  EXPECT_EQ(r.find("POST", "/big").body_limit, 16u * 1024 * 1024);
  EXPECT_TRUE(r.find("POST", "/big").refuse_declared_length);
  EXPECT_EQ(r.find("POST", "/nowhere").body_limit, kDefaultBodyLimit);
}

TEST(Router, LayerWrapsOnlyWhatIsAlreadyThere) {
  Router r;
  r.get("/inner", answer("inner"));
  r.set_fallback(answer("fallback"));
  r.layer([](Handler h) -> Handler {
    return [h](HttpRequest& req) -> asio::awaitable<HttpResponse> {
      HttpResponse res = co_await h(req);
      res.headers.add("x-layer", "yes");
      co_return res;
    };
  });
  // Merged in after layer() ran, so its handler stays unwrapped; the fallback was set before and
  // is wrapped.
  Router later;
  later.get("/later", answer("later"));
  r.merge(std::move(later));
  EXPECT_EQ(call(r.find("GET", "/inner").handler, request("GET", "/inner")).headers.get("x-layer"),
            "yes");
  EXPECT_EQ(call(r.find("GET", "/zz").handler, request("GET", "/zz")).headers.get("x-layer"),
            "yes");
  EXPECT_FALSE(
      call(r.find("GET", "/later").handler, request("GET", "/later")).headers.get("x-layer"));
}

}  // namespace
}  // namespace zorvi::server
