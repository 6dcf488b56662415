/*
 * Checks a POST body step by step and turns it into a query record: content type first, then size,
 * then the parse. decode_body owns the reader and converts its ReadFailure into a Rejection, while
 * read_tts_query and read_py_tts_query supply the table of fields that json::Reader::read_struct
 * walks. The `_request` functions put the content type check in front, so a wrong type is refused
 * with 415 even when the body is too large or broken.
 */
#include "server/protocol/json_bodies.h"

#include <algorithm>

#include "server/protocol/json_reader.h"
#include "server/protocol/log_form.h"
#include "server/protocol/rejection.h"

namespace zorvi::server {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Compares only the part before the first `;`, so `Application/JSON; charset=utf-8` passes. A byte
// other than tab or printable ASCII refuses the whole value, even when it sits in the parameters.
bool is_json_media_type(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  value = trim(value);
  std::string_view essence = trim(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  if (!std::all_of(type.begin(), type.end(), is_token_char) ||
      !std::all_of(subtype.begin(), subtype.end(), is_token_char))
    return false;
  if (lower(type) != "application") return false;
  std::string sub = lower(subtype);
  // `vnd.api+json` passes because the text after its first `+` is `json`.
  auto plus = sub.find('+');
  return sub == "json" || (plus != std::string::npos && sub.substr(plus + 1) == "json");
}

template <class Record, class Read>
Record decode_body(std::string_view body, Read read) {
  // Refuses before any parsing; a body of exactly kJsonBodyLimit bytes still passes.
  if (body.size() > kJsonBodyLimit) refuse_body_too_large();
  try {
    json::Reader reader(body);
    return read(reader);
  } catch (const json::ReadFailure& f) {
    // Broken syntax gives 400; a value of the wrong type or a missing or duplicate field gives
    // 422.
    if (f.malformed())
      throw Rejection(400, "Failed to parse the request body as JSON: " + f.message());
    throw Rejection(422,
                    "Failed to deserialize the JSON body into the target type: " + f.message());
  }
}

}  // namespace

void require_json_content_type(std::optional<std::string_view> content_type) {
  // An absent header is refused just like a wrong one.
  if (!content_type || !is_json_media_type(*content_type))
    throw Rejection(415, "Expected request with `Content-Type: application/json`");
}

void refuse_body_too_large() {
  throw Rejection(413, "Failed to buffer the request body: length limit exceeded");
}

void refuse_body_read(std::string_view transport_error) {
  throw Rejection(400, "Failed to buffer the request body: " + std::string(transport_error));
}

tts::TtsQuery read_tts_query(std::string_view body) {
  return decode_body<tts::TtsQuery>(body, [](json::Reader& r) {
    tts::TtsQuery q;
    // The order of the rows matters in two places: a body written as a JSON array is read by
    // position, and the first absent required field in this order is the one reported. The lambdas
    // hold references to `q`, which outlives the read_struct call.
    const json::Reader::Field fields[] = {
        {"text", true, [&](json::Reader& in) { q.text = in.read_string_list(); }},
        {"seed", true, [&](json::Reader& in) { q.seed = in.read_u64("u64"); }},
        {"temperature", true, [&](json::Reader& in) { q.temperature = in.read_f64(); }},
        {"top_k", true, [&](json::Reader& in) { q.top_k = in.read_u64("usize"); }},
        {"voice", false,
         [&](json::Reader& in) {
           // An absent key never runs this lambda, so the optional stays empty. In the array form
           // the flag `false` makes no difference: all nine positions must be present.
           q.voice = in.read_optional<std::string>([](json::Reader& v) { return v.read_string(); });
         }},
        {"voices", false,
         [&](json::Reader& in) {
           q.voices = in.read_optional<std::vector<std::string>>(
               [](json::Reader& v) { return v.read_string_list(); });
         }},
        {"max_seq_len", false,
         [&](json::Reader& in) {
           q.max_seq_len =
               in.read_optional<std::uint64_t>([](json::Reader& v) { return v.read_u64("usize"); });
         }},
        {"return_timestamps", false,
         [&](json::Reader& in) {
           q.return_timestamps =
               in.read_optional<bool>([](json::Reader& v) { return v.read_bool(); });
         }},
        {"cfg_alpha", false,
         [&](json::Reader& in) {
           q.cfg_alpha = in.read_optional<double>([](json::Reader& v) { return v.read_f64(); });
         }},
    };
    r.read_struct("TtsQuery", fields);
    return q;
  });
}

py_module::TtsQuery read_py_tts_query(std::string_view body) {
  return decode_body<py_module::TtsQuery>(body, [](json::Reader& r) {
    py_module::TtsQuery q;
    const json::Reader::Field fields[] = {
        {"text", true, [&](json::Reader& in) { q.text = in.read_string(); }},
        {"voice", true, [&](json::Reader& in) { q.voice = in.read_string(); }},
    };
    r.read_struct("TtsQuery", fields);
    return q;
  });
}

tts::TtsQuery read_tts_query_request(std::optional<std::string_view> content_type,
                                     std::string_view body) {
  require_json_content_type(content_type);
  return read_tts_query(body);
}

py_module::TtsQuery read_py_tts_query_request(std::optional<std::string_view> content_type,
                                              std::string_view body) {
  require_json_content_type(content_type);
  return read_py_tts_query(body);
}

std::string log_form(const tts::TtsQuery& q) {
  // This list is separate from the parse table above, so a new field has to be added to both.
  return log_text::Record("TtsQuery")
      .field("text", q.text)
      .field("seed", q.seed)
      .field("temperature", q.temperature)
      .field("top_k", q.top_k)
      .field("voice", q.voice)
      .field("voices", q.voices)
      .field("max_seq_len", q.max_seq_len)
      .field("return_timestamps", q.return_timestamps)
      .field("cfg_alpha", q.cfg_alpha)
      .str();
}

std::string log_form(const py_module::TtsQuery& q) {
  return log_text::Record("TtsQuery").field("text", q.text).field("voice", q.voice).str();
}

}  // namespace zorvi::server
