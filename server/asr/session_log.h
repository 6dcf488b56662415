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

#include "server/asr_common/step_inputs.h"
#include "server/protocol/queries.h"

namespace zorvi::server::asr {

// One model step's inputs, on the CPU: text [1, 1], audio [1, K, 1].
using StepLog = StepInputs;

// Concatenates the steps and writes the pair; no step at all is an error, and so is any failure
// to write. A JSON file already written stays.
void save_session_log(const std::filesystem::path& log_dir, const std::string& instance_name,
                      const AsrStreamingQuery& query, const std::vector<StepLog>& steps);

}  // namespace zorvi::server::asr
