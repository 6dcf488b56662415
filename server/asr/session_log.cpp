/*
 * Joins the inputs of a connection's model steps into two tensors and stores them with the query.
 * The tensors are prepared before a log name is claimed, so a failure while joining them happens
 * before this session has any file.
 */
#include "server/asr/session_log.h"

#include "base/error.h"
#include "base/private_file.h"
#include "model/safetensors.h"
#include "server/protocol/reply_json.h"
#include "server/session/session_log_name.h"

namespace zorvi::server::asr {

void save_session_log(const std::filesystem::path& log_dir, const std::string& instance_name,
                      const AsrStreamingQuery& query, const std::vector<StepLog>& steps) {
  if (steps.empty()) throw Error("no model step to log: the session stepped no audio");
  std::vector<at::Tensor> texts, audios;
  texts.reserve(steps.size());
  audios.reserve(steps.size());
  for (const auto& s : steps) {
    texts.push_back(s.text);
    audios.push_back(s.audio);
  }
  // Steps are stacked along the first dimension: three texts of [1, 1] become [3, 1]. The raw
  // int64_t read below relies on the result being a contiguous kLong tensor on the CPU.
  const at::Tensor text = at::cat(texts, 0).to(at::kCPU, at::kLong).contiguous();
  const at::Tensor audio = at::cat(audios, 0).to(at::kCPU, at::kLong).contiguous();

  SafetensorsWriter writer;
  std::vector<uint32_t> ids(static_cast<std::size_t>(text.numel()));
  const int64_t* src = text.data_ptr<int64_t>();
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(src[i]);
  writer.add_u32("text", {text.size(0), text.size(1)}, ids);
  writer.add("audio", audio);

  // The returned base path is shared by the pair, so the tensor file gets the same stem as the
  // JSON file.
  const auto base =
      claim_session_log(log_dir, instance_name, "asr", write_asr_streaming_query_json(query),
                        std::chrono::system_clock::now());
  writer.write_private(base.string() + ".safetensors");
}

}  // namespace zorvi::server::asr
