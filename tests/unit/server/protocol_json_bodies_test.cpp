// JSON request bodies: accepted forms, the order of checks and every refusal with its body.
#include <gtest/gtest.h>

#include <cmath>

#include "server/protocol/json_bodies.h"
#include "server/protocol/rejection.h"

namespace zorvi::server {
namespace {

// Used when the text cannot be read as JSON. It also covers a well-formed number that does not fit
// a double, such as 1e999.
constexpr const char* kSyntax = "400 Failed to parse the request body as JSON: ";
// Used when the JSON can be read but does not match the target: a missing or repeated field, a
// wrong type, or an array that is too short.
constexpr const char* kData = "422 Failed to deserialize the JSON body into the target type: ";

// Runs f and folds the outcome into one string, "accepted" or the status and body of the
// Rejection. Exceptions of other types pass through and fail the test.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
    return "accepted";
  } catch (const Rejection& r) {
    return std::to_string(r.status()) + " " + r.body();
  }
}

std::string tts_refusal(std::string_view body) {
  return refusal([&] { read_tts_query(body); });
}

// Holds just the four required fields. The nesting test drops its last character to append another
// field, so it has to end with the closing brace.
constexpr const char* kMinimal = R"({"text":["hello"],"seed":42,"temperature":0.8,"top_k":250})";

TEST(TtsQueryBody, AcceptedForms) {
  tts::TtsQuery q = read_tts_query(kMinimal);
  EXPECT_EQ(q.text, std::vector<std::string>{"hello"});
  EXPECT_EQ(q.seed, 42u);
  EXPECT_EQ(q.temperature, 0.8);
  EXPECT_EQ(q.top_k, 250u);
  // A field that was not sent stays empty instead of receiving a default value here.
  EXPECT_FALSE(q.voice || q.voices || q.max_seq_len || q.return_timestamps || q.cfg_alpha);

  // Field names are case-sensitive, so "Text" is an unknown field and its nested value is skipped.
  // The integer 1 is accepted for temperature, the seed is the largest unsigned 64-bit value, and
  // null for voice counts as not given. Reading stops at the closing brace, so the bytes after it
  // do not matter.
  q = read_tts_query(
      " \n{\"top_k\":1, \"Text\": [1, {\"x\": [null]}], \"text\": [], \"temperature\": 1, "
      "\"seed\": 18446744073709551615,"
      " \"voice\": null, \"voices\": [\"a\", \"b\"], \"max_seq_len\": 0, \"return_timestamps\": "
      "true,"
      " \"cfg_alpha\": -1.5e2, \"extra\": \"\\ud83d\\ude00\"} trailing bytes");
  EXPECT_TRUE(q.text.empty());
  EXPECT_EQ(q.temperature, 1.0);
  EXPECT_EQ(q.seed, 18446744073709551615u);
  EXPECT_FALSE(q.voice);
  EXPECT_EQ(q.voices, (std::vector<std::string>{"a", "b"}));
  // Zero is a given value here, different from a field left out.
  EXPECT_EQ(q.max_seq_len, 0u);
  EXPECT_EQ(q.return_timestamps, true);
  EXPECT_EQ(q.cfg_alpha, -150.0);

  q = read_tts_query(R"([["a\"\u00e9\ud83d\ude00\n"],1,2,3,"v",null,null,false,null])");
  EXPECT_EQ(q.text, std::vector<std::string>{"a\"\xc3\xa9\xf0\x9f\x98\x80\n"});
  EXPECT_EQ(q.voice, "v");
  // An explicit false is kept apart from null, which would leave the field empty.
  EXPECT_EQ(q.return_timestamps, false);
}

// Messages name the place of the error first, as in "text[1]: ", then the problem, then line and
// column. A missing field belongs to no single value, so it has no such prefix, and only the first
// one in field order is named: {} reports text alone.
TEST(TtsQueryBody, Refusals) {
  struct Case {
    const char* body;
    std::string expected;
  };
  const Case cases[] = {
      {"", std::string(kSyntax) + "EOF while parsing a value at line 1 column 0"},
      {"  ", std::string(kSyntax) + "EOF while parsing a value at line 1 column 2"},
      {"{}", std::string(kData) + "missing field `text` at line 1 column 2"},
      {R"({"text":[]})", std::string(kData) + "missing field `seed` at line 1 column 11"},
      {R"({"text":[],"seed":1,"temperature":1})",
       std::string(kData) + "missing field `top_k` at line 1 column 36"},
      {R"({"Text":["a"],"seed":1,"temperature":1,"top_k":1})",
       std::string(kData) + "missing field `text` at line 1 column 49"},
      {R"({"text":["a"],"text":["b"]})",
       std::string(kData) + "duplicate field `text` at line 1 column 20"},
      {R"({"text":"hello"})",
       std::string(kData) +
           "text: invalid type: string \"hello\", expected a sequence at line 1 column 15"},
      {R"({"text":["a",1]})",
       std::string(kData) +
           "text[1]: invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"text":[],"seed":1.0})",
       std::string(kData) +
           "seed: invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
      {R"({"text":[],"seed":1e3})",
       std::string(kData) +
           "seed: invalid type: floating point `1000.0`, expected u64 at line 1 column 21"},
      {R"({"text":[],"seed":-1})",
       std::string(kData) + "seed: invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"text":[],"seed":"5"})",
       std::string(kData) + "seed: invalid type: string \"5\", expected u64 at line 1 column 21"},
      {R"({"text":[],"seed":null})",
       std::string(kData) + "seed: invalid type: null, expected u64 at line 1 column 22"},
      {R"({"text":[],"seed":1,"temperature":1,"top_k":-5})",
       std::string(kData) +
           "top_k: invalid value: integer `-5`, expected usize at line 1 column 46"},
      {R"({"text":[],"seed":1,"temperature":1,"top_k":1,"max_seq_len":2.5})",
       std::string(kData) +
           "max_seq_len: invalid type: floating point `2.5`, expected usize at line 1 column 63"},
      {R"({"text":[],"seed":1,"temperature":true})",
       std::string(kData) +
           "temperature: invalid type: boolean `true`, expected f64 at line 1 column 38"},
      {R"({"text":[],"seed":1,"temperature":1e999})",
       std::string(kSyntax) + "temperature: number out of range at line 1 column 39"},
      {R"({"text":[],"seed":1,"temperature":1,"top_k":1,"return_timestamps":1})",
       std::string(kData) +
           "return_timestamps: invalid type: integer `1`, expected a boolean at line 1 column 67"},
      {R"({"text":[],"seed":1,"temperature":1,"top_k":1,"voices":"a"})",
       std::string(kData) +
           "voices: invalid type: string \"a\", expected a sequence at line 1 column 58"},
      {R"({"text":["a\ud800"]})",
       std::string(kSyntax) + "text[0]: unexpected end of hex escape at line 1 column 18"},
      {R"({"text":["\udc00"]})",
       std::string(kSyntax) + "text[0]: lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"text\":[\"a\tb\"]}",
       std::string(kSyntax) + "text[0]: control character (\\u0000-\\u001F) found while parsing a "
                              "string at line 1 column 12"},
      {R"({"text":["a\q"]})", std::string(kSyntax) + "text[0]: invalid escape at line 1 column 13"},
      {"{\"text\":[\"\xff\"]}",
       std::string(kSyntax) + "text[0]: invalid unicode code point at line 1 column 12"},
      {R"({"text":["a",]})", std::string(kSyntax) + "text: trailing comma at line 1 column 14"},
      {R"({"text":["a" "b"]})",
       std::string(kSyntax) + "text: expected `,` or `]` at line 1 column 14"},
      {R"({"text":[],})", std::string(kSyntax) + "trailing comma at line 1 column 12"},
      {R"({"text":[] "seed":1})", std::string(kSyntax) + "expected `,` or `}` at line 1 column 12"},
      {R"({"text" [])", std::string(kSyntax) + "text: expected `:` at line 1 column 9"},
      {R"({text:1})", std::string(kSyntax) + "key must be a string at line 1 column 2"},
      {R"({"text":[)", std::string(kSyntax) + "text: EOF while parsing a list at line 1 column 9"},
      {R"({"text":[])", std::string(kSyntax) + "EOF while parsing an object at line 1 column 10"},
      {R"({"x":[1,2)", std::string(kSyntax) + "x: EOF while parsing a list at line 1 column 9"},
      {R"({"x":tru})", std::string(kSyntax) + "x: expected ident at line 1 column 9"},
      {R"({"x":01})", std::string(kSyntax) + "x: invalid number at line 1 column 7"},
      {R"({"x":1.})", std::string(kSyntax) + "x: invalid number at line 1 column 8"},
      {R"({"x":[1,]})", std::string(kSyntax) + "x: expected value at line 1 column 9"},
      {"{\n  \"text\": [],\n  \"seed\": x\n}",
       std::string(kSyntax) + "seed: expected value at line 3 column 11"},
      {R"("hello")",
       std::string(kData) +
           "invalid type: string \"hello\", expected struct TtsQuery at line 1 column 7"},
      {"42", std::string(kData) +
                 "invalid type: integer `42`, expected struct TtsQuery at line 1 column 2"},
      {"null",
       std::string(kData) + "invalid type: null, expected struct TtsQuery at line 1 column 4"},
      {R"(["a"])", std::string(kData) +
                       "[0]: invalid type: string \"a\", expected a sequence at line 1 column 4"},
      {R"([["a"],1,2.5,3])",
       std::string(kData) +
           "invalid length 4, expected struct TtsQuery with 9 elements at line 1 column 15"},
      {R"([[],1,2,3,null,null,null,null,null,4])",
       std::string(kSyntax) + "trailing characters at line 1 column 36"},
      {R"([[],1,2,3,null,null,null,null,null,])",
       std::string(kSyntax) + "trailing comma at line 1 column 36"},
  };
  // The body is printed on failure, since many expected texts differ only in their column.
  for (const auto& c : cases) EXPECT_EQ(tts_refusal(c.body), c.expected) << c.body;
}

TEST(TtsQueryBody, NestingLimit) {
  // The object itself is the first level, so the field x gets one bracket pair fewer than the
  // level asked for: nested(128) holds 127 arrays inside the object.
  auto nested = [](int levels) {
    std::string body = std::string(kMinimal);
    // Removes the closing brace so that another field can be added; the return statement puts it
    // back.
    body.pop_back();
    body += ",\"x\":";
    body += std::string(static_cast<std::size_t>(levels - 1), '[') +
            std::string(static_cast<std::size_t>(levels - 1), ']');
    return body + "}";
  };
  // 128 levels is the deepest nesting accepted, and one more is refused. The limit holds although
  // x is an unknown field whose value is thrown away.
  EXPECT_EQ(tts_refusal(nested(128)), "accepted");
  std::string deep = tts_refusal(nested(129));
  // Cuts off the line and column, so the check depends on the message and not on where the parser
  // stopped.
  EXPECT_EQ(deep.substr(0, deep.find(" at ")),
            std::string(kSyntax) + "x: recursion limit exceeded");
  // Far deeper input fails the same way without recursing.
  std::string very_deep = tts_refusal(nested(200000));
  EXPECT_EQ(very_deep.substr(0, very_deep.find(" at ")),
            std::string(kSyntax) + "x: recursion limit exceeded");
}

TEST(PyTtsQueryBody, ObjectAndArrayForms) {
  // In an object the keys may come in any order; in the array form below text comes first and
  // voice second.
  py_module::TtsQuery q = read_py_tts_query(R"({"voice":"v","text":"hello"})");
  EXPECT_EQ(q.text, "hello");
  EXPECT_EQ(q.voice, "v");
  q = read_py_tts_query(R"(["hello", "voice"])");
  EXPECT_EQ(q.text, "hello");
  EXPECT_EQ(q.voice, "voice");
  // The length error is reported at the closing bracket, column 9, where the array turns out to be
  // too short.
  EXPECT_EQ(refusal([] { read_py_tts_query(R"(["hello"])"); }),
            std::string(kData) +
                "invalid length 1, expected struct TtsQuery with 2 elements at line 1 column 9");
  // Both fields are required in this query, unlike the larger one where voice may be left out.
  EXPECT_EQ(refusal([] { read_py_tts_query(R"({"text":"a"})"); }),
            std::string(kData) + "missing field `voice` at line 1 column 12");
  // null is refused as well, because voice is a plain string here and not an optional one.
  EXPECT_EQ(
      refusal([] { read_py_tts_query(R"({"text":"a","voice":null})"); }),
      std::string(kData) + "voice: invalid type: null, expected a string at line 1 column 24");
  EXPECT_EQ(
      refusal([] { read_py_tts_query(R"(["a", 5])"); }),
      std::string(kData) + "[1]: invalid type: integer `5`, expected a string at line 1 column 7");
}

TEST(JsonRequest, ContentTypeAndSizeChecksComeFirst) {
  struct Case {
    std::optional<std::string_view> content_type;
    bool accepted;
  };
  // Letter case and parameters such as charset do not matter, and a subtype ending in "+json" is
  // accepted. A longer name such as "jsonx", a bare "json", a control character or a missing
  // header is refused.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.example+json", true},
      {std::nullopt, false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/jsonx", false},
      {"application/json\x01", false},
      {"json", false},
  };
  for (const auto& c : cases) {
    // The body "{" is broken JSON on purpose. A 400 therefore shows that the content type passed
    // and the parser was reached, while a 415 shows that the request was stopped before that.
    std::string got = refusal([&] { read_py_tts_query_request(c.content_type, "{"); });
    if (c.accepted) {
      // Only the status is compared, as the parser's message is not the subject here. The content
      // type can be dereferenced because each accepted case has one.
      EXPECT_EQ(got.substr(0, 3), "400") << *c.content_type;
    } else {
      EXPECT_EQ(got, "415 Expected request with `Content-Type: application/json`");
    }
  }
  // One byte over the limit. The text is all spaces, so a 413 instead of the parser's 400 shows
  // that the size is checked before parsing.
  std::string big(kJsonBodyLimit + 1, ' ');
  EXPECT_EQ(refusal([&] { read_tts_query_request("application/json", big); }),
            "413 Failed to buffer the request body: length limit exceeded");
  // This request breaks both rules, and the 415 shows that the content type is checked before the
  // size.
  EXPECT_EQ(refusal([&] { read_tts_query_request("text/plain", big); }),
            "415 Expected request with `Content-Type: application/json`");
  std::string at_limit(kJsonBodyLimit, ' ');
  // This calls the reader that takes no content type. A blank body of exactly the limit gets the
  // parser's 400, as there is no value in it.
  EXPECT_EQ(refusal([&] { read_tts_query(at_limit); }).substr(0, 3), "400");
  // This function does no reading itself: it throws a Rejection with the given reason placed after
  // the fixed text.
  EXPECT_EQ(refusal([] { refuse_body_read("connection reset"); }),
            "400 Failed to buffer the request body: connection reset");
}

TEST(JsonBodyLogForm, ShowsEveryField) {
  tts::TtsQuery q = read_tts_query(
      R"({"text":["hello"],"seed":42,"temperature":0.8,"top_k":250,"return_timestamps":true})");
  // Optional fields print as None or Some(value), so the log shows the difference between a field
  // left out and one given as false or 0. Strings are quoted, and the fields follow the order of
  // the array form.
  EXPECT_EQ(log_form(q),
            "TtsQuery { text: [\"hello\"], seed: 42, temperature: 0.8, top_k: 250, voice: None, "
            "voices: None, "
            "max_seq_len: None, return_timestamps: Some(true), cfg_alpha: None }");
  // The initialiser is positional, text and then voice. Neither is optional, so both print without
  // Some.
  EXPECT_EQ(log_form(py_module::TtsQuery{"hi", "v"}), "TtsQuery { text: \"hi\", voice: \"v\" }");
}

}  // namespace
}  // namespace zorvi::server
