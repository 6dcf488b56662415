/*
 * Keeps a TOML table as an ordered list of key and value texts and renders it only at the end. A
 * test takes a module's field list, edits it through with, renders it with module_table and
 * appends it to kHead. Nested tables become text earlier, through inline_table, so a change deep
 * inside starts at its own level and is passed upwards: transformer_fields into lm_model_fields
 * into lm_module_fields. Values are copied unchanged, so a string must bring its own quotes. kHead
 * must come first, since keys after a module header would belong to that module.
 */
#pragma once
// Builders of configuration texts for the configuration tests: a valid server head and valid
// module tables whose keys a test replaces or removes one at a time.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/config/config.h"

namespace zorvi::server::testing {

// Keys and their TOML value texts, in file order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// `fields` with `key` set to `value` (replaced in place, or appended); an empty value removes it.
inline Fields with(Fields fields, const std::string& key, const std::string& value) {
  // The list was taken by value, so the caller's copy stays as it was. Only the first match is
  // changed, which is enough as long as keys are unique.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->first != key) continue;
    if (value.empty()) {
      // This invalidates the iterator; returning right after the change keeps the loop from using
      // it again.
      fields.erase(it);
    } else {
      it->second = value;
    }
    return fields;
  }
  // Removing a key that is not there leaves the list as it is.
  if (!value.empty()) fields.emplace_back(key, value);
  return fields;
}

// Stays on one line when the values do, as TOML 1.0 requires of inline tables: a = 1 and b = 2
// give "{ a = 1, b = 2 }".
inline std::string inline_table(const Fields& fields) {
  std::string out = "{ ";
  for (size_t i = 0; i < fields.size(); ++i) {
    out += (i ? ", " : "") + fields[i].first + " = " + fields[i].second;
  }
  return out + " }";
}

// Uses the values only and ignores the keys: fields with the values 1 and 2 give "[1, 2]", and no
// fields give "[]".
inline std::string array_of(const Fields& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + fields[i].second;
  return out + "]";
}

// Four lines: the server keys, no module.
inline const std::string kHead =
    "static_dir = \"static\"\nlog_dir = \"logs\"\ninstance_name = \"test\"\nauthorized_ids = []\n";

// The name goes into the header unquoted, so it must be a valid TOML key as passed. The closing
// newline lets several tables be joined directly.
inline std::string module_table(const std::string& name, const Fields& fields) {
  std::string out = "[modules." + name + "]\n";
  for (const auto& [key, value] : fields) out += key + " = " + value + "\n";
  return out;
}

// Numbers and booleans are bare, while texts such as "Rope" carry escaped quotes that become part
// of the TOML.
inline Fields transformer_fields() {
  return {{"d_model", "16"},           {"num_heads", "2"},
          {"num_layers", "1"},         {"causal", "true"},
          {"norm_first", "true"},      {"bias_ff", "false"},
          {"bias_attn", "false"},      {"positional_embedding", "\"Rope\""},
          {"use_conv_block", "false"}, {"conv_kernel_size", "3"},
          {"use_conv_bias", "true"},   {"norm", "\"RmsNorm\""},
          {"context", "10"},           {"max_period", "10000"},
          {"max_seq_len", "100"},      {"kv_repeat", "1"},
          {"dim_feedforward", "64"},   {"conv_layout", "false"}};
}

// The argument allows a changed transformer to be nested without rebuilding the rest. The audio
// vocabulary of 33 and the 8 codebooks appear again in lm_gen_fields, so a change to either should
// consider both.
inline Fields lm_model_fields(const Fields& transformer = transformer_fields()) {
  return {{"transformer", inline_table(transformer)},
          {"text_in_vocab_size", "10"},
          {"text_out_vocab_size", "9"},
          {"audio_vocab_size", "33"},
          {"audio_codebooks", "8"}};
}

inline Fields lm_gen_fields() {
  return {{"generated_audio_codebooks", "8"},
          {"input_audio_codebooks", "8"},
          {"audio_vocab_size", "33"},
          {"acoustic_delay", "2"},
          {"text_pad_token", "3"},
          {"text_eop_token", "0"},
          {"text_start_token", "8"}};
}

inline Fields tts_generation_fields() {
  return {{"acoustic_delay", "2"},
          {"text_pad_token", "3"},
          {"text_bos_token", "1"},
          {"text_eos_token", "2"},
          {"text_eop_token", "0"},
          {"text_start_token", "8"},
          {"text_audio_delay_in_tokens", "16"},
          {"max_consecutive_pads", "10"},
          {"extra_steps", "5"},
          {"speaker_cond_duration_s", "10.0"},
          {"speaker_cond_dim", "512"},
          {"speaker_cond_n_speakers", "5"}};
}

// A valid "Lm" entry; its `model` and `gen` are inline tables.
inline Fields lm_module_fields(const Fields& model = lm_model_fields()) {
  // The model can be exchanged through the argument; "gen" is fixed here and is replaced with a
  // call to with.
  return {{"type", "\"Lm\""},
          {"path", "\"/lm\""},
          {"lm_model_file", "\"lm.safetensors\""},
          {"text_tokenizer_file", "\"tokenizer.model\""},
          {"audio_tokenizer_file", "\"codec.safetensors\""},
          {"model", inline_table(model)},
          {"gen", inline_table(lm_gen_fields())}};
}

// The quotes around the kind are added here, so the caller passes the bare name. Another kind gets
// the same set of keys.
inline Fields asr_module_fields(const std::string& kind = "Asr") {
  return {{"type", "\"" + kind + "\""},
          {"path", "\"/asr\""},
          {"lm_model_file", "\"lm.safetensors\""},
          {"text_tokenizer_file", "\"tokenizer.model\""},
          {"audio_tokenizer_file", "\"codec.safetensors\""},
          {"model", inline_table(lm_model_fields())},
          {"asr_delay_in_tokens", "6"}};
}

// The sequence length cap and the two timeouts are left out on purpose of the default checks: a
// module built from this list gets the loader's values.
inline Fields tts_module_fields() {
  return {{"type", "\"Tts\""},
          {"path", "\"/tts\""},
          {"lm_model_file", "\"lm.safetensors\""},
          {"text_tokenizer_file", "\"tokenizer.model\""},
          {"speaker_tokenizer_file", "\"\""},
          {"audio_tokenizer_file", "\"codec.safetensors\""},
          {"voices", "{}"},
          {"voice_dir", "\"voices\""},
          {"model", inline_table(lm_model_fields())},
          {"generation", inline_table(tts_generation_fields())}};
}

// The module has a sending and a receiving path instead of one "path". default_room is omitted, so
// a test that needs it appends it.
inline Fields yeno_module_fields() {
  return {{"type", "\"Yeno\""},       {"send_path", "\"/send\""},
          {"recv_path", "\"/recv\""}, {"audio_tokenizer_file", "\"codec.safetensors\""},
          {"auth_recv", "true"},      {"rooms", "[\"a\"]"}};
}

// Has neither "script" nor "py"; both are accepted as absent or can be appended by with.
inline Fields py_module_fields() {
  return {{"type", "\"Py\""},
          {"path", "\"/py\""},
          {"batch_size", "4"},
          {"text_tokenizer_file", "\"tokenizer.model\""},
          {"text_bos_token", "1"}};
}

// The error text of parsing `text`, or "(loaded)".
inline std::string parse_error(const std::string& text) {
  try {
    parse_config_toml(text);
  } catch (const Error& e) {
    return e.full();
  }
  return "(loaded)";
}

}  // namespace zorvi::server::testing
