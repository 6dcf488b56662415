// Query records of the module WebSocket routes, decoded from the request target's query, and
// their log forms (which never show the API key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/output_format.h"

namespace zorvi::server {

struct TtsStreamingQuery {
  std::uint64_t seed = 42;
  double temperature = 0.8;
  std::uint64_t top_k = 250;
  OutputFormat format = OutputFormat::OggOpus;
  std::optional<std::string> voice;
  std::optional<std::vector<std::string>> voices;  // never from a URL query
  std::optional<std::uint64_t> max_seq_len;
  std::optional<double> cfg_alpha;
  std::optional<std::string> auth_id;
};

struct AsrStreamingQuery {
  std::optional<std::string> auth_id;
};

struct PyAsrStreamingQuery {
  std::optional<std::string> auth_id;
};

struct PyStreamingQuery {
  std::optional<std::string> auth_id;
  OutputFormat format = OutputFormat::OggOpus;
  std::optional<std::string> voice;
};

struct YenoStreamingQuery {
  std::optional<std::string> auth_id;
  std::optional<std::string> room_id;
};

// `query` is the text after "?" (empty when the target has none). A malformed query throws
// Rejection(400, "Failed to deserialize query string: ...").
TtsStreamingQuery read_tts_streaming_query(std::string_view query);
AsrStreamingQuery read_asr_streaming_query(std::string_view query);
PyAsrStreamingQuery read_py_asr_streaming_query(std::string_view query);
PyStreamingQuery read_py_streaming_query(std::string_view query);
YenoStreamingQuery read_yeno_streaming_query(std::string_view query);

// Log forms: "TtsStreamingQuery { seed: 42, ... }"; `auth_id` is left out entirely.
std::string log_form(const TtsStreamingQuery& q);
std::string log_form(const AsrStreamingQuery& q);
std::string log_form(const PyAsrStreamingQuery& q);
std::string log_form(const PyStreamingQuery& q);
std::string log_form(const YenoStreamingQuery& q);

}  // namespace zorvi::server
