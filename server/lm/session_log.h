// The log pair a conversation leaves in `log_dir`: "{instance}-lm-{secs}-{micros}" with ".json"
// (the value null) and ".safetensors" ("text" (n) i64: every step's text token; "audio"
// (1, K, T) i64: the T completed audio rows of K codes each, column by column).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "server/lm/records.h"

namespace zorvi::server::lm {

struct LmLogPlace {
  std::filesystem::path log_dir;  // not created: a missing folder fails the write
  std::string instance_name;
  std::size_t row_codes = 0;  // K, so that a session without a complete row still logs (1, K, 0)
};

// Writes the pair for the clock reading `now`, the JSON first; a name already taken moves on
// by a microsecond. Throws Error for a clock before the Unix epoch, a failed write, or rows of
// another length than `row_codes`. Returns the base path.
std::filesystem::path save_lm_log(const LmLogPlace& place, const std::vector<LmLogRecord>& records,
                                  std::chrono::system_clock::time_point now);

}  // namespace zorvi::server::lm
