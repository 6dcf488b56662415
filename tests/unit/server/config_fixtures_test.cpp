// One configuration file per module kind, loaded into the records it describes.

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/config/config.h"

namespace zorvi::server {
namespace {

std::string fixture(const std::string& name) {
  // The macro has to expand to something a std::string can be built from, such as a string
  // literal. The name is appended unchanged, so it includes the extension.
  return std::string(ZORVI_TEST_DATA_DIR) + "/config/" + name;
}

// The result refers into the given Config, so the caller must keep that object in a variable;
// passing the result of load_config() directly would leave a dangling reference. A wrong number of
// modules is recorded as a failure, but the lookup still goes ahead.
const ModuleConfig& only_module(const Config& config, const std::string& name) {
  EXPECT_EQ(config.modules.size(), 1u);
  return config.modules.at(name);
}

// Gives the values that the fixtures mostly share, and the tests then overwrite what differs. The
// optional layer_scale, cross_attention and gating are not set here, so a test has to set them
// when its file does. The five parameters have the same type, so the compiler will not notice a
// swapped pair; context comes before feedforward.
TransformerConfig transformer(uint64_t d_model, uint64_t heads, uint64_t layers, uint64_t context,
                              uint64_t feedforward) {
  TransformerConfig t;
  t.d_model = d_model;
  t.num_heads = heads;
  t.num_layers = layers;
  t.causal = true;
  t.norm_first = true;
  t.bias_ff = false;
  t.bias_attn = false;
  t.positional_embedding = PositionalEmbedding::Rope;
  t.use_conv_block = false;
  t.conv_kernel_size = 3;
  t.use_conv_bias = true;
  t.norm = NormKind::RmsNorm;
  t.context = context;
  t.max_period = 10000;
  t.max_seq_len = 4096;
  t.kv_repeat = 1;
  t.dim_feedforward = feedforward;
  t.conv_layout = false;
  t.shared_cross_attn = false;
  return t;
}

TEST(ConfigFixturesTest, Tts) {
  Config config = load_config(fixture("tts.toml"));
  EXPECT_EQ(config.instance_name, "tts-test");
  EXPECT_EQ(config.authorized_ids, (std::set<std::string>{"public_token"}));
  const ModuleConfig& m = only_module(config, "speak");
  EXPECT_EQ(m.kind, ModuleKind::Tts);
  EXPECT_EQ(m.path, "/api/tts");

  // The expected record is built in full and compared once at the end. A field that is not
  // assigned here is thereby expected to keep its default, so a new field in the record is covered
  // without another check.
  TtsModuleConfig want;
  want.lm_model_file = "models/tts.safetensors";
  want.text_tokenizer_file = "models/tokenizer.model";
  want.speaker_tokenizer_file = "";
  want.audio_tokenizer_file = "models/codec.safetensors";
  want.voices = {{"alice", "voices/alice.safetensors"}, {"bob smith", "voices/bob.safetensors"}};
  want.voice_dir = "voices";
  want.dtype_override = "f32";
  want.model.transformer = transformer(2048, 32, 16, 500, 8192);
  want.model.transformer.gating = Activation{Activation::Kind::Silu, 0.0};
  want.model.transformer.cross_attention =
      CrossAttentionConfig{CrossAttentionGating::ConditionalGatedSigmoid, NormKind::RmsNorm, 512};
  DepFormerConfig depformer;
  // The depformer has a transformer record of its own, independent of the model's. Its differing
  // values, such as no positional embedding, would expose a reader that mixed up the two.
  depformer.transformer = transformer(1024, 16, 4, 32, 4096);
  depformer.transformer.layer_scale = 0.5;
  depformer.transformer.positional_embedding = PositionalEmbedding::None;
  depformer.transformer.cross_attention =
      CrossAttentionConfig{CrossAttentionGating::Normal, NormKind::LayerNorm, 0};
  depformer.transformer.gating = Activation{Activation::Kind::Gelu, 0.0};
  depformer.transformer.shared_cross_attn = true;
  depformer.num_slices = 32;
  depformer.low_rank_embeddings = 128;
  want.model.depformer = depformer;
  want.model.text_in_vocab_size = 8001;
  want.model.text_out_vocab_size = 8000;
  want.model.audio_vocab_size = 2049;
  want.model.audio_codebooks = 32;
  want.model.conditioners = std::map<std::string, ConditionerConfig>{
      {"control", LutConfig{2, 2048, {"also_good", "bad"}}},
      {"cfg", ContinuousAttributeConfig{2048, 1.0f, 10000.0f}},
  };
  // Twelve values by position, the same number that the array form of this record requires.
  // Reordering the members of the struct would change their meaning here without a compile error.
  want.generation = {2, 3, 1, 2, 0, 8000, 16, 10, 5, 10.0, 2048, 5};
  EXPECT_EQ(m.as<TtsModuleConfig>(), want);
}

TEST(ConfigFixturesTest, Asr) {
  const Config config = load_config(fixture("asr.toml"));
  const ModuleConfig& m = only_module(config, "listen");
  EXPECT_EQ(m.kind, ModuleKind::Asr);
  EXPECT_EQ(m.path, "/api/asr-streaming");

  AsrModuleConfig want;
  want.lm_model_file = "models/asr.safetensors";
  want.text_tokenizer_file = "models/tokenizer.model";
  want.audio_tokenizer_file = "models/codec.safetensors";
  want.asr_delay_in_tokens = 6;
  want.conditioning_delay = 2.0f;
  want.conditioning_learnt_padding = false;
  want.temperature = 1.0;
  want.model.transformer = transformer(1024, 16, 8, 375, 4096);
  want.model.transformer.layer_scale = 1.0;
  // This activation carries a number, so the 1.0 counts in the comparison. Activations without one
  // are expected to hold 0.0.
  want.model.transformer.gating = Activation{Activation::Kind::Elu, 1.0};
  want.model.transformer.norm = NormKind::LayerNorm;
  want.model.transformer.max_period = 100000;
  want.model.transformer.shared_cross_attn = true;
  want.model.text_in_vocab_size = 4001;
  want.model.text_out_vocab_size = 4000;
  want.model.audio_vocab_size = 2049;
  want.model.audio_codebooks = 32;
  want.model.extra_heads = ExtraHeadsConfig{4, 6};
  // Both numbers, 1000 and 10000.5, can be held exactly in a float, so comparing with == is
  // reliable here.
  want.model.conditioners = std::map<std::string, ConditionerConfig>{
      {"delay", ContinuousAttributeConfig{1024, 1000.0f, 10000.5f}}};
  EXPECT_EQ(m.as<AsrModuleConfig>(), want);
}

TEST(ConfigFixturesTest, BatchedAsrWithTransformerArrayForm) {
  const Config config = load_config(fixture("batched_asr.toml"));
  const ModuleConfig& m = only_module(config, "batch");
  EXPECT_EQ(m.kind, ModuleKind::BatchedAsr);
  EXPECT_EQ(m.path, "/api/asr");
  // The batch size is kept on the module and not in the Asr record, which both Asr kinds share. An
  // entry of this kind without the key is refused, so the 0 comes from the file and zero is an
  // accepted value.
  EXPECT_EQ(m.batch_size, 0u);
  const auto& r = m.as<AsrModuleConfig>();
  EXPECT_EQ(r.log_frequency_s, 10.0);
  EXPECT_TRUE(r.conditioning_learnt_padding);
  EXPECT_EQ(r.conditioning_delay, std::nullopt);
  EXPECT_EQ(r.temperature, std::nullopt);
  EXPECT_EQ(r.dtype_override, "bf16");

  // In the array form each value is known only by its place. Nearly every field therefore differs
  // from the helper's defaults, so that a shift by one position shows up.
  TransformerConfig want = transformer(512, 8, 6, 250, 2048);
  want.bias_ff = true;
  want.bias_attn = true;
  want.layer_scale = 0.01;
  want.cross_attention =
      CrossAttentionConfig{CrossAttentionGating::ConstantGatedTanh, NormKind::LayerNorm, 256};
  want.conv_kernel_size = 5;
  want.use_conv_bias = false;
  want.gating = Activation{Activation::Kind::LeakyRelu, 0.2};
  want.max_seq_len = 1000;
  want.conv_layout = true;
  EXPECT_EQ(r.model.transformer, want);
  EXPECT_EQ(r.model.depformer, std::nullopt);
  EXPECT_EQ(r.model.conditioners, std::nullopt);
  EXPECT_EQ(r.model.extra_heads, std::nullopt);
}

TEST(ConfigFixturesTest, LmWithGenerationArrayForm) {
  const Config config = load_config(fixture("lm.toml"));
  const ModuleConfig& m = only_module(config, "talk");
  EXPECT_EQ(m.kind, ModuleKind::Lm);
  EXPECT_EQ(m.batch_size, 0u);  // `batch_size` belongs to no Lm key
  const auto& r = m.as<LmModuleConfig>();
  EXPECT_EQ(r.gen, (LmGenerationConfig{8, 8, 2049, 2, 3, 0, 32000}));
  EXPECT_EQ(r.dtype_override, std::nullopt);
  EXPECT_EQ(r.model.transformer.positional_embedding, PositionalEmbedding::Sin);
  EXPECT_EQ(r.model.transformer.gating, (Activation{Activation::Kind::NewGelu, 0.0}));
  // A fatal check, because the lines below dereference the optional.
  ASSERT_TRUE(r.model.depformer.has_value());
  EXPECT_EQ(r.model.depformer->num_slices, 8u);
  EXPECT_EQ(r.model.depformer->low_rank_embeddings, std::nullopt);
  EXPECT_EQ(r.model.depformer->transformer.gating,
            (Activation{Activation::Kind::GeluPytorchTanh, 0.0}));
  EXPECT_EQ(r.model.depformer->transformer.positional_embedding, PositionalEmbedding::None);
  // An empty table is a present, empty map.
  ASSERT_TRUE(r.model.conditioners.has_value());
  EXPECT_TRUE(r.model.conditioners->empty());
}

TEST(ConfigFixturesTest, Yeno) {
  const Config config = load_config(fixture("yeno.toml"));
  const ModuleConfig& m = only_module(config, "relay");
  EXPECT_EQ(m.kind, ModuleKind::Yeno);
  // A relay has two routes, one for sending and one for receiving, so the single path stays empty.
  EXPECT_EQ(m.path, "");
  EXPECT_EQ(m.send_path, "/api/send");
  EXPECT_EQ(m.recv_path, "/api/recv");
  EXPECT_EQ(m.as<YenoModuleConfig>(),
            (YenoModuleConfig{"codec.safetensors", false, {"lobby", "stage"}, "nowhere"}));
}

TEST(ConfigFixturesTest, PyKeepsSettingsSortedAndResolvesTheirTexts) {
  const Config config = load_config(fixture("py.toml"));
  const ModuleConfig& m = only_module(config, "pytts");
  EXPECT_EQ(m.kind, ModuleKind::Py);
  const auto& r = m.as<PyModuleConfig>();
  EXPECT_EQ(r.script, "scripts/my_tts.py");
  EXPECT_EQ(r.batch_size, 8u);
  EXPECT_EQ(r.text_tokenizer_file, "tok.model");
  // The largest value that fits in 32 bits, 2^32 - 1. One more is refused, so this marks the
  // accepted end of the range.
  EXPECT_EQ(r.text_bos_token, 4294967295u);
  ASSERT_TRUE(r.py.has_value());
  // The expected text follows the environment of the test run, so no home directory is fixed here.
  // If HOME is not set, getenv() returns null and an empty text is expected.
  const char* home = std::getenv("HOME");
  TomlTable inner{{"y", {std::string(home ? home : "")}}, {"z", {int64_t{1}}}};
  // The element types matter as much as the values: int64_t{2} and 2.5 have to stay an integer and
  // a float, and the date stays a date-time instead of becoming plain text.
  TomlTable want{
      {"a", {std::string("text")}},
      {"b", {int64_t{2}}},
      {"c", {TomlArray{{int64_t{1}}, {2.5}, {true}, {inner}}}},
      {"d", {TomlDateTime{"1979-05-27T07:32:00Z"}}},
      {"e", {TomlTable{{"f", {int64_t{2}}}, {"g", {int64_t{1}}}}}},
  };
  EXPECT_EQ(*r.py, want);
  // The order of iteration is checked separately, as it is what code walking over the settings
  // will see.
  std::vector<std::string> keys;
  for (const auto& [key, value] : *r.py) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(ConfigFixturesTest, PyBatchedAsrWithSettingsUnderTheirOwnHeader) {
  const Config config = load_config(fixture("py_batched_asr.toml"));
  const ModuleConfig& m = only_module(config, "pyasr");
  EXPECT_EQ(m.kind, ModuleKind::PyBatchedAsr);
  EXPECT_EQ(m.path, "/api/py-asr");
  // The settings under their own header belong to the entry just like an inline table. Their 0.0
  // is a double and would not match an integer 0.
  PyBatchedAsrModuleConfig want{
      std::nullopt, 16, "tok.model", 0,
      TomlTable{{"hf_repo", {std::string("owner/repo")}}, {"temperature", {0.0}}}};
  EXPECT_EQ(m.as<PyBatchedAsrModuleConfig>(), want);
}

TEST(ConfigFixturesTest, PyPostWithTypeAndPathOnly) {
  const Config config = load_config(fixture("py_post.toml"));
  const ModuleConfig& m = only_module(config, "voice");
  EXPECT_EQ(m.kind, ModuleKind::PyPost);
  EXPECT_EQ(m.path, "/api/voice");
  // Both optional keys are absent, and the entry is still accepted with nothing but its type and
  // path.
  EXPECT_EQ(m.as<PyPostModuleConfig>(), (PyPostModuleConfig{std::nullopt, std::nullopt}));
}

TEST(ConfigFixturesTest, KindNames) {
  // These names match the spelling that a file uses for "type", including the capitals.
  EXPECT_EQ(module_kind_name(ModuleKind::Tts), "Tts");
  EXPECT_EQ(module_kind_name(ModuleKind::PyBatchedAsr), "PyBatchedAsr");
  EXPECT_EQ(module_kind_name(ModuleKind::PyPost), "PyPost");
}

}  // namespace
}  // namespace zorvi::server
