// JSON value forms, the float layouts, Base64 and the fixed-route replies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "server/protocol/base64.h"
#include "server/protocol/float_format.h"
#include "server/protocol/info_json.h"
#include "server/protocol/json_writer.h"

namespace zorvi::server {
namespace {

// Pins the exact text of the float formatters, the string and object writers, the Base64 appender
// and the two info replies. Tables pair an input with its whole expected output, so a change of
// layout, escaping or member order shows up as a string mismatch. The float formatters differ in
// when they switch to an exponent and in how they spell values that are not finite, which is why
// similar numbers recur in their tables. The tests share only the two constants here and can run
// in any order.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Plain notation holds from 0.00001 up to just below 1e16; outside that the exponent form takes
// over, so 0.000008 gives 8e-6. A whole number keeps a trailing .0 in plain form but not before an
// exponent: 2.0 against 1e16. JSON has no spelling for NaN or infinity, hence null.
TEST(JsonFloat, DoubleLayouts) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {3.0, "3.0"},
      {-3.0, "-3.0"},
      {0.48, "0.48"},
      {0.96, "0.96"},
      {12.34, "12.34"},
      {12.96, "12.96"},
      {0.8, "0.8"},
      {0.001234, "0.001234"},
      {0.00008, "0.00008"},
      {0.00001, "0.00001"},
      {0.000008, "8e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.5e20, "1.5e20"},
      {123456789.125, "123456789.125"},
      {-0.5, "-0.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float(c.value), c.text) << c.text;
}

// A float needs its own shortest digits: 0.1f widened to double would print as
// 0.10000000149011612. The limits move as well, since 0.000001f is still plain and 1e13f already
// has an exponent, while a double of 1e15 stays plain.
TEST(JsonFloat, SingleLayouts) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.25f, "0.25"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float(c.value), c.text) << c.text;
}

// Differs from the JSON layout at the small end, where 0.00001 becomes 1e-5 here, and in naming
// NaN and the infinities instead of writing null.
TEST(DebugFloat, LogFormLayouts) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.8, "0.8"},       {1.0, "1.0"},   {250.0, "250.0"},
      {0.0, "0.0"},       {-0.0, "-0.0"}, {0.0001, "0.0001"},
      {0.00001, "1e-5"},  {1e16, "1e16"}, {9e15, "9000000000000000.0"},
      {1.5e16, "1.5e16"}, {kNaN, "NaN"},  {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_float(c.value), c.text) << c.text;
}

// No magnitude brings in an exponent: 1e20 is written out with all its zeros and still ends in .0.
TEST(DisplayFloat, AlwaysPlain) {
  EXPECT_EQ(display_float(1.5), "1.5");
  EXPECT_EQ(display_float(2.0), "2.0");
  EXPECT_EQ(display_float(1e20), "100000000000000000000.0");
  EXPECT_EQ(display_float(1e-7), "0.0000001");
  EXPECT_EQ(display_float(-kInf), "-inf");
  EXPECT_EQ(display_float(kNaN), "NaN");
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"a\\b/c", R"("a\\b/c")"},
      {"\b\f\r\t", R"("\b\f\r\t")"},
      {std::string("\x1b\x01\x00", 3), R"("\u001b\u0001\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The caller sends only keys and values; commas, line feeds and the two-space indent per level
// come from the writer. Empty lists and objects close on the line they open on.
TEST(PrettyWriter, NestedLayoutWithoutFinalLineFeed) {
  std::string out;
  json::PrettyWriter w(out);
  w.begin_object();
  w.key("seed");
  w.uint(42);
  w.key("voice");
  w.null();
  w.key("empty");
  w.string_list({});
  w.key("texts");
  w.string_list({"Hello", "world"});
  w.key("obj");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(
      out,
      "{\n  \"seed\": 42,\n  \"voice\": null,\n  \"empty\": [],\n  \"texts\": [\n    \"Hello\",\n"
      "    \"world\"\n  ],\n  \"obj\": {}\n}");
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    const char* out;
  };
  // One leftover byte gives two characters and ==, two give three and =. The last rows reach the
  // two non-alphanumeric characters: FB FF splits into 62, 63 and 60, which are +, / and 8.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foobar", "Zm9vYmFy"},
                        {"\xff\xfe\xfd", "//79"},
                        {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    std::string out;
    append_base64(out, {reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()});
    EXPECT_EQ(out, c.out);
  }
}

TEST(BuildInfoJson, TenStringMembersInOrder) {
  // Members are filled by position and all take text, so reordering the struct would still
  // compile; the comparison below ties each value to its key.
  BuildInfo info{"2026-12-21T08:00:00.000000000Z",
                 "2026-12-21",
                 "main",
                 "t",
                 "d",
                 "abc",
                 "v1-2-gabc",
                 "x86_64-linux-gnu",
                 "g++ 12.2.0",
                 "x86_64-linux-gnu"};
  EXPECT_EQ(write_build_info_json(info),
            R"({"build_timestamp":"2026-12-21T08:00:00.000000000Z","build_date":"2026-12-21",)"
            R"("git_branch":"main","git_timestamp":"t","git_date":"d","git_hash":"abc",)"
            R"("git_describe":"v1-2-gabc","compiler_host_triple":"x86_64-linux-gnu",)"
            R"("compiler_version":"g++ 12.2.0","target_triple":"x86_64-linux-gnu"})");
}

TEST(ModulesInfoJson, ArrayOfStringObjects) {
  // Both containers of string pairs are accepted. The vector of pairs keeps the order given, where
  // a std::map would sort total_slots ahead of type.
  std::vector<std::map<std::string, std::string>> none;
  EXPECT_EQ(write_modules_info_json(none), "[]");
  std::vector<std::vector<std::pair<std::string, std::string>>> modules = {
      {{"type", "batched_asr"}, {"used_slots", "0"}, {"total_slots", "4"}},
      {{"path", "/api/\"q\""}},
  };
  EXPECT_EQ(write_modules_info_json(modules),
            R"([{"type":"batched_asr","used_slots":"0","total_slots":"4"},{"path":"/api/\"q\""}])");
}

}  // namespace
}  // namespace zorvi::server
