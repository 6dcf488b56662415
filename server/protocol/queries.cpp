/*
 * Decodes URL query strings into one record per route and renders those records for logs. Each
 * reader starts from a record's defaults and gives decode_query a table of keys, each paired with
 * a setter that writes straight into that record. Keys absent from the query therefore keep their
 * defaults. Text that a setter cannot convert surfaces as a 400 Rejection naming the key, so a
 * record is returned only when all recognised values were accepted.
 */
#include "server/protocol/queries.h"

#include <functional>

#include "server/protocol/debug_text.h"
#include "server/protocol/form_urlencoded.h"
#include "server/protocol/log_form.h"
#include "server/protocol/number_text.h"
#include "server/protocol/rejection.h"

namespace zorvi::server {
namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw Rejection(400, "Failed to deserialize query string: " + message);
}

// One recognised key: converts its value into the record.
struct QueryField {
  std::string_view name;
  std::function<void(const std::string&)> set;
};

// Pairs in order; unknown keys skipped; a repeated field or a bad value fails at once.
void decode_query(std::string_view query, std::initializer_list<QueryField> fields) {
  // One flag per table position, kept in step with the fields by `i`.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : parse_form_urlencoded(query)) {
    std::size_t i = 0;
    for (const QueryField& field : fields) {
      if (key == field.name) {
        // Checked before converting, so in "seed=1&seed=x" the repetition is reported and the bad
        // second value is never parsed.
        if (seen[i]) refuse("duplicate field `" + key + "`");
        seen[i] = true;
        try {
          field.set(value);
        } catch (const zorvi::Error& e) {
          // Puts the key before the converter's message, as in "seed: invalid digit found in
          // string".
          refuse(key + ": " + e.message());
        }
        break;
      }
      ++i;
    }
  }
}

// The setters hold references into the caller's record, which must outlive the decode_query call.
// An empty value still sets the optional, to an empty string.
auto optional_text(std::optional<std::string>& out) {
  return [&out](const std::string& v) { out = v; };
}
auto u64(std::uint64_t& out) {
  return [&out](const std::string& v) { out = parse_u64_text(v); };
}
// An empty value is not treated as absent: the parser refuses empty text, so the whole query
// fails.
auto optional_u64(std::optional<std::uint64_t>& out) {
  return [&out](const std::string& v) { out = parse_u64_text(v); };
}
auto f64(double& out) {
  return [&out](const std::string& v) { out = parse_f64_text(v); };
}
auto optional_f64(std::optional<double>& out) {
  return [&out](const std::string& v) { out = parse_f64_text(v); };
}
auto format(OutputFormat& out) {
  return [&out](const std::string& v) { out = parse_output_format(v); };
}
// A list of texts cannot come from a single query value.
auto text_list() {
  // Throws whatever the value, so the key is recognised but refused when present, instead of being
  // skipped like an unknown one.
  return [](const std::string& v) {
    throw zorvi::Error("invalid type: string " + debug_quoted(v) + ", expected a sequence");
  };
}

}  // namespace

TtsStreamingQuery read_tts_streaming_query(std::string_view query) {
  TtsStreamingQuery q;
  decode_query(query, {{"seed", u64(q.seed)},
                       {"temperature", f64(q.temperature)},
                       {"top_k", u64(q.top_k)},
                       {"format", format(q.format)},
                       {"voice", optional_text(q.voice)},
                       {"voices", text_list()},
                       {"max_seq_len", optional_u64(q.max_seq_len)},
                       {"cfg_alpha", optional_f64(q.cfg_alpha)},
                       {"auth_id", optional_text(q.auth_id)}});
  return q;
}

AsrStreamingQuery read_asr_streaming_query(std::string_view query) {
  AsrStreamingQuery q;
  decode_query(query, {{"auth_id", optional_text(q.auth_id)}});
  return q;
}

// Goes through the other reader, so both accept the same keys and refuse with the same texts.
PyAsrStreamingQuery read_py_asr_streaming_query(std::string_view query) {
  return PyAsrStreamingQuery{read_asr_streaming_query(query).auth_id};
}

PyStreamingQuery read_py_streaming_query(std::string_view query) {
  PyStreamingQuery q;
  decode_query(query, {{"auth_id", optional_text(q.auth_id)},
                       {"format", format(q.format)},
                       {"voice", optional_text(q.voice)}});
  return q;
}

YenoStreamingQuery read_yeno_streaming_query(std::string_view query) {
  YenoStreamingQuery q;
  decode_query(query,
               {{"auth_id", optional_text(q.auth_id)}, {"room_id", optional_text(q.room_id)}});
  return q;
}

// Fields are listed by hand, so one added to the record stays out of the logs until it is named
// here.
std::string log_form(const TtsStreamingQuery& q) {
  return log_text::Record("TtsStreamingQuery")
      .field("seed", q.seed)
      .field("temperature", q.temperature)
      .field("top_k", q.top_k)
      .field("format", q.format)
      .field("voice", q.voice)
      .field("voices", q.voices)
      .field("max_seq_len", q.max_seq_len)
      .field("cfg_alpha", q.cfg_alpha)
      .str();
}

// The record's only field is `auth_id`, which must not be logged, so just the name remains.
std::string log_form(const AsrStreamingQuery&) {
  return "AsrStreamingQuery";
}
std::string log_form(const PyAsrStreamingQuery&) {
  return "PyAsrStreamingQuery";
}

std::string log_form(const PyStreamingQuery& q) {
  return log_text::Record("PyStreamingQuery")
      .field("format", q.format)
      .field("voice", q.voice)
      .str();
}

std::string log_form(const YenoStreamingQuery& q) {
  return log_text::Record("YenoStreamingQuery").field("room_id", q.room_id).str();
}

}  // namespace zorvi::server
