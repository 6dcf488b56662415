// The token log of a batched speech-to-text module: every `log_frequency_s` seconds the model
// inputs of the steps since the last file go into "{base}.{n}.safetensors" ("text" and "audio",
// one block of `batch_size` rows per step).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/batched_asr/model_loop.h"
#include "server/runtime/blocking_channel.h"

namespace zorvi::server::batched_asr {

// The file of the n-th non-empty drain.
std::filesystem::path token_log_path(const std::filesystem::path& base_path, std::uint64_t n);

// Writes `items` as one file; throws on tensors that do not concatenate or a failed write.
void write_token_log(const std::filesystem::path& path, const std::vector<TokenLogItem>& items);

// A period that cannot be slept (negative, NaN, or too large) is refused here with an Error.
void check_log_period(double seconds);

// Starts the writer on a blocking thread of its own; it runs until the process ends.
void start_log_loop(std::filesystem::path base_path, double period_s,
                    BlockingReceiver<TokenLogItem> items);

}  // namespace zorvi::server::batched_asr
