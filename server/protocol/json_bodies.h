// JSON request bodies of the POST routes: the records, the checks on a request in their order,
// and the refusals (415, 413, 400, 422) with their exact bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::server {

namespace tts {
// One-shot synthesis request; the API key comes from the key header only.
struct TtsQuery {
  std::vector<std::string> text;
  std::uint64_t seed = 0;
  double temperature = 0;
  std::uint64_t top_k = 0;
  std::optional<std::string> voice;
  std::optional<std::vector<std::string>> voices;
  std::optional<std::uint64_t> max_seq_len;
  std::optional<bool> return_timestamps;
  std::optional<double> cfg_alpha;
};
}  // namespace tts

namespace py_module {
struct TtsQuery {
  std::string text;
  std::string voice;
};
}  // namespace py_module

// Bodies are read whole up to this many bytes.
inline constexpr std::size_t kJsonBodyLimit = 2097152;

// Step 1: throws Rejection 415 unless the header names application/json or a "+json" type.
void require_json_content_type(std::optional<std::string_view> content_type);
// Step 2 refusals, for the reader of the body: 413 past the limit, 400 on a transport failure.
[[noreturn]] void refuse_body_too_large();
[[noreturn]] void refuse_body_read(std::string_view transport_error);

// Step 3 (and the size check for a body already in memory): throws Rejection 413, 400 or 422.
tts::TtsQuery read_tts_query(std::string_view body);
py_module::TtsQuery read_py_tts_query(std::string_view body);

// All three steps for a body already in memory.
tts::TtsQuery read_tts_query_request(std::optional<std::string_view> content_type,
                                     std::string_view body);
py_module::TtsQuery read_py_tts_query_request(std::optional<std::string_view> content_type,
                                              std::string_view body);

// "TtsQuery { text: [\"hello\"], seed: 42, ... }"; handlers wrap it as Json(...).
std::string log_form(const tts::TtsQuery& q);
std::string log_form(const py_module::TtsQuery& q);

}  // namespace zorvi::server
