// Timestamped text-to-speech reply and the session-log query records.
#include <gtest/gtest.h>

#include <cmath>

#include "server/protocol/reply_json.h"

namespace zorvi::server {
namespace {

TEST(TtsPostReplyJson, CompactWithBase64AndTimes) {
  EXPECT_EQ(write_tts_post_reply_json({{'R', 'I', 'F', 'F'}, {}}),
            R"({"wav":"UklGRg==","transcript":[]})");
  // The tiny start time is written out as `0.00001` and 1e16 as an exponent, so this number form
  // differs from the log text, which shows 0.00001 as `1e-5`. Whole seconds keep their `.0`.
  TtsPostReply reply{{}, {{"hello", 0.08, 2.0}, {"say \"x\"\n", 0.00001, 1e16}}};
  EXPECT_EQ(write_tts_post_reply_json(reply),
            R"({"wav":"","transcript":[{"text":"hello","start_s":0.08,"stop_s":2.0},)"
            R"({"text":"say \"x\"\n","start_s":0.00001,"stop_s":1e16}]})");
}

// The field writers add entries to an object that is already open, so this helper opens and closes
// it; that lets `texts` follow the query's fields in the same object. The text in `out` is
// complete only after end_object.
std::string tts_stream_log(const TtsStreamingQuery& q, const std::vector<std::string>& texts) {
  std::string out;
  json::PrettyWriter w(out);
  w.begin_object();
  write_tts_streaming_query_fields(w, q);
  write_json_text_list_entry(w, "texts", texts);
  w.end_object();
  return out;
}

TEST(SessionLogJson, TtsStreamingQueryWithTexts) {
  TtsStreamingQuery q = read_tts_streaming_query("voice=hello&auth_id=secret-key");
  EXPECT_EQ(tts_stream_log(q, {"Hello", "world"}),
            "{\n"
            "  \"seed\": 42,\n"
            "  \"temperature\": 0.8,\n"
            "  \"top_k\": 250,\n"
            "  \"format\": \"OggOpus\",\n"
            "  \"voice\": \"hello\",\n"
            "  \"voices\": null,\n"
            "  \"max_seq_len\": null,\n"
            "  \"cfg_alpha\": null,\n"
            "  \"texts\": [\n"
            "    \"Hello\",\n"
            "    \"world\"\n"
            "  ]\n"
            "}");
  // JSON has no NaN, so a cfg_alpha set to NaN is written as null, just like an unset one.
  q = read_tts_streaming_query("cfg_alpha=NaN&max_seq_len=7&format=Pcm&temperature=2");
  q.voices = std::vector<std::string>{"a"};
  std::string log = tts_stream_log(q, {});
  EXPECT_NE(log.find("\"temperature\": 2.0,\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\"format\": \"Pcm\",\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\"voices\": [\n    \"a\"\n  ],\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\"max_seq_len\": 7,\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\"cfg_alpha\": null,\n"), std::string::npos) << log;
  // An empty list stays on one line as `[]`, and as the last entry it takes no comma before the
  // closing brace.
  EXPECT_NE(log.find("\"texts\": []\n}"), std::string::npos) << log;
  EXPECT_EQ(log.find("auth_id"), std::string::npos);
}

TEST(SessionLogJson, TtsQueryFields) {
  // The request names five fields, and the expected object still lists the four unset ones as
  // null.
  tts::TtsQuery q = read_tts_query(
      R"({"text":["a","b"],"seed":1,"temperature":0.5,"top_k":3,"return_timestamps":false})");
  std::string out;
  json::PrettyWriter w(out);
  w.begin_object();
  write_tts_query_fields(w, q);
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"text\": [\n    \"a\",\n    \"b\"\n  ],\n  \"seed\": 1,\n  \"temperature\": "
            "0.5,\n  \"top_k\": 3,\n"
            "  \"voice\": null,\n  \"voices\": null,\n  \"max_seq_len\": null,\n  "
            "\"return_timestamps\": false,\n"
            "  \"cfg_alpha\": null\n}");
}

TEST(SessionLogJson, AsrRecordIsEmptyWhateverTheKey) {
  EXPECT_EQ(write_asr_streaming_query_json(read_asr_streaming_query("")), "{}");
  EXPECT_EQ(write_asr_streaming_query_json(read_asr_streaming_query("auth_id=secret")), "{}");
}

}  // namespace
}  // namespace zorvi::server
