/*
 * Gathers the items a synthesis sent over its log channel and writes them as a JSON file and a
 * tensor file with a common base name. Collecting runs until the channel closes, and only then is
 * anything checked or written. The outermost function turns any failure into a log line, while the
 * inner ones throw.
 */
#include "server/tts/session_log.h"

#include <ATen/ATen.h>

#include <chrono>
#include <optional>

#include "base/error.h"
#include "model/safetensors.h"
#include "server/logging/log.h"
#include "server/protocol/json_writer.h"
#include "server/protocol/reply_json.h"
#include "server/session/session_log_name.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

std::filesystem::path with_suffix(const fs::path& base, const char* suffix) {
  // Appended to the whole name: an instance name with dots keeps them all.
  fs::path p = base;
  p += suffix;
  return p;
}

}  // namespace

TtsLog collect_tts_log(BlockingReceiver<TtsLogItem> items) {
  TtsLog log;
  for (;;) {
    std::optional<TtsLogItem> item;
    try {
      // Waits while the queue is empty and a sender still exists. The loop ends only when the
      // channel closes, so a sender kept alive by its owner keeps this call from returning.
      item = items.recv();
    } catch (const ChannelClosed&) {
      break;  // every sender is gone and the queue is drained
    }
    if (auto* text = std::get_if<TtsLogText>(&*item)) {
      log.texts.push_back(std::move(text->text));
    } else {
      log.steps.push_back(std::move(std::get<TtsLogStep>(*item)));
    }
  }
  return log;
}

std::string tts_log_json(const TtsLogQuery& query, const std::vector<std::string>& texts) {
  std::string out;
  out.reserve(128);
  json::PrettyWriter w(out);
  w.begin_object();
  std::visit(
      [&](const auto& q) {
        // The branch is chosen at compile time, so each field writer is compiled only for its own
        // query type.
        if constexpr (std::is_same_v<std::decay_t<decltype(q)>, TtsStreamingQuery>) {
          write_tts_streaming_query_fields(w, q);
        } else {
          write_tts_query_fields(w, q);
        }
      },
      query);
  write_json_text_list_entry(w, "texts", texts);
  w.end_object();
  return out;
}

fs::path write_tts_log(const TtsLog& log, const TtsLogQuery& query, const fs::path& log_dir,
                       const std::string& instance_name,
                       std::chrono::system_clock::time_point now) {
  // Also makes the front() below valid, which needs at least one step.
  if (log.steps.empty()) throw Error("no model step to log");
  const std::size_t codebooks = log.steps.front().audio_codes.size();
  // The audio tensor is a full rectangle sized from the first step; a step with fewer codes would
  // be read past its end when the tensor is filled.
  for (const TtsLogStep& step : log.steps) {
    if (step.audio_codes.size() != codebooks) {
      throw Error("logged steps have " + std::to_string(codebooks) + " and " +
                  std::to_string(step.audio_codes.size()) + " audio codes");
    }
  }
  // Comes after the checks and before the tensors: steps that cannot be logged claim no name, and
  // an error here leaves no tensor file behind.
  const fs::path base =
      claim_session_log(log_dir, instance_name, "tts", tts_log_json(query, log.texts), now);

  const auto steps = static_cast<std::int64_t>(log.steps.size());
  const auto books = static_cast<std::int64_t>(codebooks);
  at::Tensor text = at::empty({steps}, at::kLong);
  // One batch entry, then codebooks, then steps. The log holds its codes step by step, so the loop
  // below transposes them: the code of codebook 2 at step 5 goes to audio[0][2][5].
  at::Tensor audio = at::empty({1, books, steps}, at::kLong);
  auto text_acc = text.accessor<std::int64_t, 1>();
  auto audio_acc = audio.accessor<std::int64_t, 3>();
  for (std::int64_t s = 0; s < steps; ++s) {
    const TtsLogStep& step = log.steps[static_cast<std::size_t>(s)];
    text_acc[s] = static_cast<std::int64_t>(step.text_token);  // zero-extended
    for (std::int64_t c = 0; c < books; ++c)
      audio_acc[0][c][s] = step.audio_codes[static_cast<std::size_t>(c)];
  }
  SafetensorsWriter writer;
  writer.add("text", text);
  writer.add("audio", audio);
  // Uses the claimed base name, which ties this file to its JSON partner.
  writer.write_private(with_suffix(base, ".safetensors"));
  return base;
}

fs::path save_tts_log(BlockingReceiver<TtsLogItem> items, const TtsLogQuery& query,
                      const fs::path& log_dir, const std::string& instance_name) {
  const TtsLog log = collect_tts_log(std::move(items));
  // The default time is taken at this call, after the channel has drained, so the name carries the
  // moment the log was complete and not the start of the synthesis.
  return write_tts_log(log, query, log_dir, instance_name);
}

void save_tts_log_or_report(BlockingReceiver<TtsLogItem> items, const TtsLogQuery& query,
                            const fs::path& log_dir, const std::string& instance_name) {
  try {
    // The returned base name is not needed here. Errors from collecting and from writing both
    // reach the handler below.
    save_tts_log(std::move(items), query, log_dir, instance_name);
  } catch (...) {
    ZLOG_ERROR("zorvi_server::tts", "cannot save logs",
               {{"err", log::display(current_error_full())}});
  }
}

}  // namespace zorvi::server
