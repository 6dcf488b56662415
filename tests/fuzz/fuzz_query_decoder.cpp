// Any query string ends in a record or a 400 Rejection; a record's log form does not depend on
// its API key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/protocol/queries.h"
#include "server/protocol/rejection.h"

using namespace zorvi::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  try {
    TtsStreamingQuery q = read_tts_streaming_query(query);
    TtsStreamingQuery other_key = q;
    other_key.auth_id = q.auth_id ? std::nullopt : std::optional<std::string>("key");
    if (log_form(q) != log_form(other_key)) std::abort();
  } catch (const Rejection& r) {
    if (r.status() != 400) std::abort();
  }
  try {
    read_py_streaming_query(query);
    read_yeno_streaming_query(query);
    if (log_form(read_asr_streaming_query(query)) != "AsrStreamingQuery") std::abort();
  } catch (const Rejection& r) {
    if (r.status() != 400) std::abort();
  }
  return 0;
}
