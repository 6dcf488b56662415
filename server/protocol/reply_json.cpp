/*
 * Builds JSON text in two ways: the POST reply is put together by hand as compact text, while the
 * query records go through a PrettyWriter, one key call followed by the call for its value. The
 * field writers neither open nor close an object, so several can add to the same one.
 */
#include "server/protocol/reply_json.h"

#include "server/protocol/base64.h"

namespace zorvi::server {

std::string write_tts_post_reply_json(const TtsPostReply& reply) {
  std::string out = "{\"wav\":\"";
  // Base64 text holds no character that JSON has to escape, so it goes between the quotes as it
  // is; the word texts below need write_string.
  append_base64(out, reply.wav);
  out += "\",\"transcript\":[";
  for (std::size_t i = 0; i < reply.transcript.size(); ++i) {
    const TranscriptWord& w = reply.transcript[i];
    // The comma goes before every element but the first, so none trails and an empty transcript
    // gives [].
    if (i) out.push_back(',');
    out += "{\"text\":";
    json::write_string(out, w.text);
    out += ",\"start_s\":";
    json::write_float(out, w.start_s);
    out += ",\"stop_s\":";
    json::write_float(out, w.stop_s);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

void write_tts_streaming_query_fields(json::PrettyWriter& w, const TtsStreamingQuery& q) {
  w.key("seed");
  w.uint(q.seed);
  w.key("temperature");
  w.float64(q.temperature);
  w.key("top_k");
  w.uint(q.top_k);
  w.key("format");
  w.string(output_format_name(q.format));
  w.key("voice");
  w.optional_string(q.voice);
  w.key("voices");
  w.optional_string_list(q.voices);
  w.key("max_seq_len");
  w.optional_uint(q.max_seq_len);
  w.key("cfg_alpha");
  w.optional_float64(q.cfg_alpha);
}

// Has text and return_timestamps beyond the streaming record's members, and no format.
void write_tts_query_fields(json::PrettyWriter& w, const tts::TtsQuery& q) {
  w.key("text");
  w.string_list(q.text);
  w.key("seed");
  w.uint(q.seed);
  w.key("temperature");
  w.float64(q.temperature);
  w.key("top_k");
  w.uint(q.top_k);
  w.key("voice");
  w.optional_string(q.voice);
  w.key("voices");
  w.optional_string_list(q.voices);
  w.key("max_seq_len");
  w.optional_uint(q.max_seq_len);
  w.key("return_timestamps");
  w.optional_bool(q.return_timestamps);
  w.key("cfg_alpha");
  w.optional_float64(q.cfg_alpha);
}

void write_json_text_list_entry(json::PrettyWriter& w, std::string_view name,
                                const std::vector<std::string>& texts) {
  w.key(name);
  w.string_list(texts);
}

std::string write_asr_streaming_query_json(const AsrStreamingQuery&) {
  std::string out;
  json::PrettyWriter w(out);
  w.begin_object();
  w.end_object();
  return out;
}

}  // namespace zorvi::server
