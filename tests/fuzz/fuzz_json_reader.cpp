// Any request body ends in a record or a Rejection with one of the JSON statuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/protocol/json_bodies.h"
#include "server/protocol/rejection.h"

using namespace zorvi::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) {
        log_form(read_tts_query(body));
      } else {
        log_form(read_py_tts_query(body));
      }
    } catch (const Rejection& r) {
      if (r.status() != 400 && r.status() != 413 && r.status() != 422) std::abort();
    }
  }
  return 0;
}
