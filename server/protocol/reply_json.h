// The timestamped reply of the text-to-speech POST route and the query records that open the
// session-log JSON files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/json_bodies.h"
#include "server/protocol/json_writer.h"
#include "server/protocol/queries.h"

namespace zorvi::server {

struct TranscriptWord {
  std::string text;
  double start_s = 0;
  double stop_s = 0;
};

struct TtsPostReply {
  std::vector<std::uint8_t> wav;  // the whole WAV file, sent as Base64
  std::vector<TranscriptWord> transcript;
};

// {"wav":"<Base64>","transcript":[{"text":...,"start_s":...,"stop_s":...},...]}
std::string write_tts_post_reply_json(const TtsPostReply& reply);

// Members of the query record, into a pretty object the caller has opened and will close.
// `auth_id` has no member: the API key never reaches a log file.
void write_tts_streaming_query_fields(json::PrettyWriter& w, const TtsStreamingQuery& q);
void write_tts_query_fields(json::PrettyWriter& w, const tts::TtsQuery& q);

// One pretty member whose value is an array of strings (the `texts` of a session log).
void write_json_text_list_entry(json::PrettyWriter& w, std::string_view name,
                                const std::vector<std::string>& texts);

// The whole pretty document of a speech-to-text session log: always "{}".
std::string write_asr_streaming_query_json(const AsrStreamingQuery& q);

}  // namespace zorvi::server
