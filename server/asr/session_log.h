// The log pair an `asr` connection leaves in `log_dir`: "{instance}-asr-{secs}-{micros}" as
// ".json" (the query's session-log form) and ".safetensors" ("text" [S, 1] u32, "audio"
// [S, K, 1] i64: the model's inputs at each of its S steps).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "server/protocol/queries.h"

namespace zorvi::server::asr {

// One model step's inputs, on the CPU: text [1, 1], audio [1, K, 1].
struct StepLog {
  at::Tensor text;
  at::Tensor audio;
};

// "{instance}-asr-{secs}-{micros}", plain decimals.
std::string session_log_name(const std::string& instance_name, std::uint64_t secs,
                             std::uint64_t micros);

// Claims the base path for `now`: its ".json" is created exclusively, and a name already taken
// (another session ended in the same microsecond) moves on by one microsecond. Writes the JSON
// into it and returns the base path.
std::filesystem::path claim_session_log(const std::filesystem::path& log_dir,
                                        const std::string& instance_name, const std::string& json,
                                        std::chrono::system_clock::time_point now);

// Concatenates the steps and writes the pair; no step at all is an error, and so is any failure
// to write. A JSON file already written stays.
void save_session_log(const std::filesystem::path& log_dir, const std::string& instance_name,
                      const AsrStreamingQuery& query, const std::vector<StepLog>& steps);

}  // namespace zorvi::server::asr
