/*
 * Checks load_voice_table, which takes voice names with file paths and returns one tensor per
 * name. From each file it takes the tensor "ca_src", keeps the first row of its first axis and
 * converts it to the requested type. The second test feeds it files that cannot give such a row.
 */
#include "server/tts/voice_table.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/error.h"
#include "model/safetensors.h"
#include "tts_test_support.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

TEST(TtsVoiceTable, KeepsTheFirstEntryInTheModuleType) {
  testing::ScratchDir dir;
  // The values 0 to 23 are all distinct, so each row can be recognized: row 0 holds 0 to 7 and row
  // 2 holds 16 to 23.
  const at::Tensor ca_src = at::arange(3 * 4 * 2, at::kFloat).reshape({3, 4, 2});
  write_safetensors(dir.path() / "calm.safetensors",
                    {{"ca_src", ca_src}, {"other", at::ones({2})}});
  // This file holds row 2 alone, so its first entry differs from that of "calm" and a mix-up of
  // the two would show.
  write_safetensors(dir.path() / "loud.safetensors", {{"ca_src", ca_src.narrow(0, 2, 1)}});
  const VoiceTable table = load_voice_table({{"calm", (dir.path() / "calm.safetensors").string()},
                                             {"loud", (dir.path() / "loud.safetensors").string()}},
                                            at::kDouble, c10::kCPU);
  ASSERT_EQ(table.size(), 2u);
  const at::Tensor& calm = table.at("calm");
  EXPECT_EQ(calm.sizes(), (at::IntArrayRef{1, 4, 2}));
  EXPECT_EQ(calm.scalar_type(), at::kDouble);
  EXPECT_TRUE(calm.equal(ca_src.narrow(0, 0, 1).to(at::kDouble)));
  EXPECT_TRUE(table.at("loud").equal(ca_src.narrow(0, 2, 1).to(at::kDouble)));
  EXPECT_TRUE(load_voice_table({}, at::kFloat, c10::kCPU).empty());
}

TEST(TtsVoiceTable, Refusals) {
  testing::ScratchDir dir;
  const fs::path no_ca = dir.path() / "no_ca.safetensors";
  const fs::path empty_axis = dir.path() / "empty.safetensors";
  const fs::path junk = dir.path() / "junk.safetensors";
  write_safetensors(no_ca, {{"other", at::ones({1, 2})}});
  // The tensor exists, but its first axis has length zero, so there is no first entry to keep.
  write_safetensors(empty_axis, {{"ca_src", at::ones({0, 2})}});
  { std::ofstream(junk) << "not a tensor file"; }
  // An empty message means that any Error will do and its text is not compared.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {no_ca, "missing ca_src tensor in " + no_ca.string()},
      {empty_axis, ""},
      {junk, ""},
      {dir.path() / "missing.safetensors", ""},
  };
  for (const auto& [file, message] : cases) {
    try {
      load_voice_table({{"v", file.string()}}, at::kFloat, c10::kCPU);
      ADD_FAILURE() << file << " was accepted";
    } catch (const Error& e) {
      if (!message.empty()) {
        EXPECT_EQ(e.message(), message);
      }
    }
  }
}

}  // namespace
}  // namespace zorvi::server
