// The log pair every text-to-speech synthesis leaves in `log_dir`: "{instance}-tts-{s}-{us}"
// with ".json" (the request's options and the received texts) and ".safetensors" (the text
// token and the audio codes of every model step, as "text" and "audio").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "server/protocol/json_bodies.h"
#include "server/protocol/queries.h"
#include "server/runtime/blocking_channel.h"

namespace zorvi::server {

// A word a stream received.
struct TtsLogText {
  std::string text;
};

// One model step: its audio codes (one per codebook) and its text token.
struct TtsLogStep {
  std::vector<std::uint32_t> audio_codes;
  std::uint32_t text_token = 0;
};

using TtsLogItem = std::variant<TtsLogText, TtsLogStep>;

// The request as the JSON file shows it (never with its API key).
using TtsLogQuery = std::variant<TtsStreamingQuery, tts::TtsQuery>;

// What a synthesis logged, in arrival order.
struct TtsLog {
  std::vector<std::string> texts;
  std::vector<TtsLogStep> steps;
};

// Drains the channel until every sender is gone. Blocks: run it on a blocking thread.
TtsLog collect_tts_log(BlockingReceiver<TtsLogItem> items);

// The pretty JSON document of the pair.
std::string tts_log_json(const TtsLogQuery& query, const std::vector<std::string>& texts);

// Writes the pair under the name claimed for `now` ("{instance_name}-tts-{secs}-{micros}", see
// claim_session_log) and returns its base name. Without steps, or with steps of unlike codebook
// counts, nothing is written and an error is thrown; a failed JSON write leaves no tensor file.
std::filesystem::path write_tts_log(
    const TtsLog& log, const TtsLogQuery& query, const std::filesystem::path& log_dir,
    const std::string& instance_name,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// collect_tts_log then write_tts_log. Blocks.
std::filesystem::path save_tts_log(BlockingReceiver<TtsLogItem> items, const TtsLogQuery& query,
                                   const std::filesystem::path& log_dir,
                                   const std::string& instance_name);

// save_tts_log for the callers, which never let a failed log change what the client gets: an
// error is logged as ERROR "cannot save logs" and dropped.
void save_tts_log_or_report(BlockingReceiver<TtsLogItem> items, const TtsLogQuery& query,
                            const std::filesystem::path& log_dir, const std::string& instance_name);

}  // namespace zorvi::server
