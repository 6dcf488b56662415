/*
 * Pins the exact JSON that write_modules_info_json gives for entries made by the info builders,
 * including field order, since whole strings are compared.
 */
#include <gtest/gtest.h>

#include "server/modules/module_info.h"
#include "server/protocol/info_json.h"

namespace zorvi::server {
namespace {

TEST(ModuleInfo, EntriesOfTheBatchedKinds) {
  // Slot counts go in as numbers and come out as JSON strings. Without a script name the entry
  // shows a default, "batched_asr.py" or "tts.py" depending on the builder.
  const std::pair<ModuleInfo, std::string> cases[] = {
      {batched_asr_info("/api/asr", "/m/lm.safetensors", "/m/codec.safetensors", 0, 4),
       R"({"type":"batched_asr","path":"/api/asr","lm":"/m/lm.safetensors",)"
       R"("audio_tokenizer":"/m/codec.safetensors","used_slots":"0","total_slots":"4"})"},
      {py_batched_asr_info("/api/pyasr", std::nullopt, 2, 8),
       R"({"type":"py_batched_asr","path":"/api/pyasr","script":"batched_asr.py","used_slots":"2","total_slots":"8"})"},
      {py_info("/api/py", std::nullopt, 0, 16),
       R"({"type":"py","path":"/api/py","script":"tts.py","used_slots":"0","total_slots":"16"})"},
      {py_info("/api/py", "my_tts.py", 16, 16),
       R"({"type":"py","path":"/api/py","script":"my_tts.py","used_slots":"16","total_slots":"16"})"},
  };
  for (const auto& [info, json] : cases) {
    EXPECT_EQ(write_modules_info_json(std::vector<ModuleInfo>{info}), "[" + json + "]");
  }
}

}  // namespace
}  // namespace zorvi::server
