// Query records: form decoding, value parsers, defaults, refusal bodies and log forms.
#include <gtest/gtest.h>

#include <cmath>

#include "server/protocol/form_urlencoded.h"
#include "server/protocol/queries.h"
#include "server/protocol/rejection.h"

namespace zorvi::server {
namespace {

// The refusal body, or "" when the query decodes.
template <class F>
std::string refusal(F&& read) {
  // Only Rejection is caught, so another exception type leaves the helper and fails the calling
  // test. The decoded record is thrown away, and an empty result means that the query was
  // accepted.
  try {
    read();
    return "";
  } catch (const Rejection& r) {
    // The status is checked here, so callers compare only the body and still fail when a refusal
    // is not a 400.
    EXPECT_EQ(r.status(), 400);
    return r.body();
  }
}

TEST(FormUrlencoded, WhatwgPairRules) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* in;
    Pairs out;
  };
  // Pairs are split at `&` and at the first literal `=` before percent decoding, which is why
  // `k%3D=%26` gives the key `k=` and the value `&`. A `+` turns into a space, while `%2B` yields
  // a real plus. Incomplete or non-hex escapes stay as written, and bytes that are not valid UTF-8
  // become U+FFFD: `%FF%C3` gives two marks, the cut sequence `%E2%82` gives one.
  const Case cases[] = {
      {"", {}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=x", {{"", "x"}}},
      {"v=my+voice", {{"v", "my voice"}}},
      {"v=my%20voice%2B", {{"v", "my voice+"}}},
      {"v=100%&w=%zz&x=%4", {{"v", "100%"}, {"w", "%zz"}, {"x", "%4"}}},
      {"k%3D=%26", {{"k=", "&"}}},
      {"v=%C3%A9", {{"v", "\xc3\xa9"}}},
      {"v=%FF%C3", {{"v", "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"v=%E2%82", {{"v", "\xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.in), c.out) << c.in;
}

TEST(TtsStreamingQuery, DefaultsForAnEmptyQuery) {
  TtsStreamingQuery q = read_tts_streaming_query("");
  EXPECT_EQ(q.seed, 42u);
  EXPECT_EQ(q.temperature, 0.8);
  EXPECT_EQ(q.top_k, 250u);
  EXPECT_EQ(q.format, OutputFormat::OggOpus);
  // Each of these optionals must be unset; one that holds a value makes the whole condition true,
  // even if that value is empty or zero.
  EXPECT_FALSE(q.voice || q.voices || q.max_seq_len || q.cfg_alpha || q.auth_id);
  EXPECT_EQ(read_py_streaming_query("").format, OutputFormat::OggOpus);
}

TEST(TtsStreamingQuery, ValueConversions) {
  // The escaped plus reaches the number parser as `+7`, and a leading plus is accepted there. An
  // unescaped one arrives as a space and is refused.
  EXPECT_EQ(read_tts_streaming_query("seed=%2B7").seed, 7u);
  EXPECT_EQ(read_tts_streaming_query("seed=18446744073709551615").seed, 18446744073709551615u);
  EXPECT_EQ(read_tts_streaming_query("voice=my+voice").voice, "my voice");
  EXPECT_EQ(read_tts_streaming_query("voice=my%20voice").voice, "my voice");
  // A present but empty value gives a set optional holding "", not nullopt, and a bare name
  // without `=` counts as the same.
  EXPECT_EQ(read_tts_streaming_query("voice=").voice, "");
  EXPECT_EQ(read_tts_streaming_query("voice").voice, "");
  EXPECT_EQ(read_tts_streaming_query("format=PcmMessagePack").format, OutputFormat::PcmMessagePack);
  EXPECT_EQ(read_tts_streaming_query("format=Pcm").format, OutputFormat::Pcm);
  EXPECT_EQ(read_tts_streaming_query("format=OggOpusMessagePack").format,
            OutputFormat::OggOpusMessagePack);
  // Names match case-sensitively, so `Seed` is an unknown field and the default stays. Unknown
  // fields may also repeat, as `foo` does next, without a duplicate error.
  EXPECT_EQ(read_tts_streaming_query("Seed=1").seed, 42u);
  EXPECT_EQ(read_tts_streaming_query("foo=1&foo=2&seed=3").seed, 3u);
  EXPECT_EQ(read_tts_streaming_query("max_seq_len=0").max_seq_len, 0u);
  EXPECT_EQ(read_tts_streaming_query("auth_id=k").auth_id, "k");

  struct FloatCase {
    const char* query;
    double value;
  };
  // Values past the range of a double go to infinity and too-small ones to zero instead of being
  // refused. `0.0001e310` must give 1e306, so the exponent cannot be judged without the digits
  // before it. `%2B1e%2B2` decodes to `+1e+2`, which is 100.
  const FloatCase floats[] = {{"temperature=1e-1", 0.1},       {"temperature=5", 5.0},
                              {"temperature=5.", 5.0},         {"temperature=.5", 0.5},
                              {"temperature=-2.5E2", -250.0},  {"temperature=%2B1e%2B2", 100.0},
                              {"temperature=inf", INFINITY},   {"temperature=-Infinity", -INFINITY},
                              {"temperature=1e400", INFINITY}, {"temperature=-1e400", -INFINITY},
                              {"temperature=1e-400", 0.0},     {"temperature=0.0001e310", 1e306},
                              {"temperature=5e-324", 5e-324}};
  for (const auto& c : floats)
    EXPECT_EQ(read_tts_streaming_query(c.query).temperature, c.value) << c.query;
  // NaN is unequal to itself, so it cannot go in the table above, which compares with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(read_tts_streaming_query("temperature=NaN").temperature));
  EXPECT_TRUE(std::isnan(*read_tts_streaming_query("cfg_alpha=nan").cfg_alpha));
}

TEST(TtsStreamingQuery, RefusalBodies) {
  struct Case {
    const char* query;
    const char* message;
  };
  // `seed=+7` is refused because form decoding turns the plus into a space, so the parser sees `
  // 7`; `%2B` alone fails as a sign without digits. Errors in a value carry the field name in
  // front, while a duplicate is reported without that prefix. With two bad values, the first in
  // the query is the one reported.
  const Case cases[] = {
      {"seed=abc", "seed: invalid digit found in string"},
      {"seed=+7", "seed: invalid digit found in string"},
      {"seed=-1", "seed: invalid digit found in string"},
      {"seed=%2B", "seed: invalid digit found in string"},
      {"seed=1.0", "seed: invalid digit found in string"},
      {"seed=18446744073709551616", "seed: number too large to fit in target type"},
      {"seed=", "seed: cannot parse integer from empty string"},
      {"top_k=1&top_k=2", "duplicate field `top_k`"},
      {"auth_id=a&auth_id=b", "duplicate field `auth_id`"},
      {"max_seq_len=x", "max_seq_len: invalid digit found in string"},
      {"temperature=", "temperature: cannot parse float from empty string"},
      {"temperature=.", "temperature: invalid float literal"},
      {"temperature=1e", "temperature: invalid float literal"},
      {"temperature=1.2.3", "temperature: invalid float literal"},
      {"temperature=+1", "temperature: invalid float literal"},
      {"temperature=infin", "temperature: invalid float literal"},
      {"cfg_alpha=0x10", "cfg_alpha: invalid float literal"},
      {"format=oggopus",
       "format: unknown variant `oggopus`, expected one of `Pcm`, `PcmMessagePack`, `OggOpus`, "
       "`OggOpusMessagePack`"},
      {"format=",
       "format: unknown variant ``, expected one of `Pcm`, `PcmMessagePack`, `OggOpus`, "
       "`OggOpusMessagePack`"},
      {"voices=a", "voices: invalid type: string \"a\", expected a sequence"},
      {"voices=", "voices: invalid type: string \"\", expected a sequence"},
      {"seed=x&top_k=y", "seed: invalid digit found in string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { read_tts_streaming_query(c.query); }),
              std::string("Failed to deserialize query string: ") + c.message)
        << c.query;
}

TEST(OtherQueries, FieldsAndRefusals) {
  EXPECT_EQ(read_asr_streaming_query("auth_id=k&x=1").auth_id, "k");
  EXPECT_EQ(read_py_asr_streaming_query("auth_id=k").auth_id, "k");
  // `seed` is not a field of this record, so the bad value `x` causes no refusal.
  EXPECT_EQ(read_asr_streaming_query("seed=x").auth_id, std::nullopt);
  PyStreamingQuery py = read_py_streaming_query("voice=v&format=Pcm&auth_id=");
  EXPECT_EQ(py.voice, "v");
  EXPECT_EQ(py.format, OutputFormat::Pcm);
  EXPECT_EQ(py.auth_id, "");
  YenoStreamingQuery y = read_yeno_streaming_query("room_id=r1&other=z");
  EXPECT_EQ(y.room_id, "r1");
  EXPECT_FALSE(y.auth_id);
  EXPECT_EQ(refusal([] { read_asr_streaming_query("auth_id=a&auth_id=b"); }),
            "Failed to deserialize query string: duplicate field `auth_id`");
  EXPECT_EQ(
      refusal([] { read_py_streaming_query("format=pcm"); }),
      "Failed to deserialize query string: format: unknown variant `pcm`, expected one of `Pcm`, "
      "`PcmMessagePack`, `OggOpus`, `OggOpusMessagePack`");
  EXPECT_EQ(refusal([] { read_yeno_streaming_query("room_id=1&room_id=2"); }),
            "Failed to deserialize query string: duplicate field `room_id`");
}

TEST(QueryLogForm, NeverShowsTheKey) {
  TtsStreamingQuery q = read_tts_streaming_query("voice=hello&auth_id=secret-key");
  // The query carries a key, yet the expected text has no field for it at all, neither its value
  // nor whether it was set.
  EXPECT_EQ(log_form(q),
            "TtsStreamingQuery { seed: 42, temperature: 0.8, top_k: 250, format: OggOpus, voice: "
            "Some(\"hello\"), "
            "voices: None, max_seq_len: None, cfg_alpha: None }");
  // The query reader refuses both `voices=a` and `voices=`, so the list is set on the record
  // directly.
  q.voices = std::vector<std::string>{"a", "b\"c"};
  q.max_seq_len = 100;
  q.cfg_alpha = 1.0;
  q.temperature = 0.00001;
  q.voice = "tab\there\x01";
  EXPECT_EQ(log_form(q),
            "TtsStreamingQuery { seed: 42, temperature: 1e-5, top_k: 250, format: OggOpus, "
            "voice: Some(\"tab\\there\\u{1}\"), voices: Some([\"a\", \"b\\\"c\"]), max_seq_len: "
            "Some(100), "
            "cfg_alpha: Some(1.0) }");
  // With the key left out, these two records have nothing more to show, so the expected text is
  // the bare type name without braces.
  EXPECT_EQ(log_form(read_asr_streaming_query("auth_id=secret")), "AsrStreamingQuery");
  EXPECT_EQ(log_form(read_py_asr_streaming_query("auth_id=secret")), "PyAsrStreamingQuery");
  EXPECT_EQ(log_form(read_py_streaming_query("auth_id=secret&format=Pcm")),
            "PyStreamingQuery { format: Pcm, voice: None }");
  EXPECT_EQ(log_form(read_yeno_streaming_query("auth_id=secret&room_id=r")),
            "YenoStreamingQuery { room_id: Some(\"r\") }");
}

}  // namespace
}  // namespace zorvi::server
