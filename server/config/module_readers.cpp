// Readers of the module entries under `modules` and of the record of each module kind.
//
// An entry is read as one buffered whole: its "type" is taken out first, wherever it stands,
// then the kind's route keys, then the kind's record from the keys left over. Only faults of
// the "type" value are reported at that value; every other fault inside the entry is reported
// at the entry's own table.

#include <array>
#include <cmath>
#include <string_view>

#include "server/config/record_readers.h"

namespace zorvi::server::config_reading {
namespace {

// Used in both directions: read_module_entry casts a name's position to ModuleKind, and
// module_kind_name casts a kind back to a position. The order must therefore be that of the
// enumerators; "Lm" stands at 5.
constexpr std::array<std::string_view, 8> kKindNames = {
    "Tts", "Asr", "BatchedAsr", "PyBatchedAsr", "Yeno", "Lm", "Py", "PyPost",
};

// The prefix is tested on the text as written, ahead of load_config, which later passes `script`
// through resolve_config_string like the other file settings.
std::string read_local_script(const Value& value) {
  std::string script = read_string(value);
  // A script is run as it is: only a file on this machine may be named, never a download.
  if (script.starts_with("hf://")) {
    fail_invalid_value(describe(value),
                       "a local file path (scripts are never fetched from the model hub)");
  }
  return script;
}

// NaN and both infinities fail isfinite, and zero is refused as well, so a value that passes is a
// real span of time.
double read_positive_seconds(const Value& value) {
  double v = read_f64(value);
  if (!std::isfinite(v) || v <= 0) {
    fail_invalid_value(describe_float(v), "a finite number of seconds above 0");
  }
  return v;
}

// `path` has already been taken out by read_route_keys. The keys marked `defaulted` may be left
// out and then keep the values TtsModuleConfig starts with; a max_seq_len_cap that is given must
// not be 0.
TtsModuleConfig read_tts_record(const Entries& entries) {
  TtsModuleConfig out;
  RecordReader("struct TtsModuleConfig")
      .required("lm_model_file", out.lm_model_file, read_string)
      .required("text_tokenizer_file", out.text_tokenizer_file, read_string)
      .required("speaker_tokenizer_file", out.speaker_tokenizer_file, read_string)
      .required("audio_tokenizer_file", out.audio_tokenizer_file, read_string)
      .required("voices", out.voices, read_string_map)
      .required("voice_dir", out.voice_dir, read_string)
      .required("model", out.model, read_lm_config)
      .required("generation", out.generation, read_tts_generation_config)
      .optional("dtype_override", out.dtype_override, read_string)
      .defaulted("max_seq_len_cap", out.max_seq_len_cap, non_zero_u64("max_seq_len_cap"))
      .defaulted("stream_timeout_s", out.stream_timeout_s, read_positive_seconds)
      .defaulted("close_timeout_s", out.close_timeout_s, read_positive_seconds)
      .read_entries(entries);
  return out;
}

// Serves Asr and BatchedAsr alike. For BatchedAsr the `batch_size` key was moved to ModuleConfig
// beforehand, which is why this record has no field for it.
AsrModuleConfig read_asr_record(const Entries& entries) {
  AsrModuleConfig out;
  RecordReader("struct AsrModuleConfig")
      .required("lm_model_file", out.lm_model_file, read_string)
      .required("text_tokenizer_file", out.text_tokenizer_file, read_string)
      .required("audio_tokenizer_file", out.audio_tokenizer_file, read_string)
      .required("model", out.model, read_lm_config)
      .required("asr_delay_in_tokens", out.asr_delay_in_tokens, read_u64)
      .optional("log_frequency_s", out.log_frequency_s, read_positive_seconds)
      .optional("conditioning_delay", out.conditioning_delay, read_f32)
      .defaulted("conditioning_learnt_padding", out.conditioning_learnt_padding, read_bool)
      .optional("temperature", out.temperature, read_f64)
      .optional("dtype_override", out.dtype_override, read_string)
      .read_entries(entries);
  return out;
}

// The generation settings stand under `gen` here and form a different record from the `generation`
// of a Tts module.
LmModuleConfig read_lm_record(const Entries& entries) {
  LmModuleConfig out;
  RecordReader("struct LmModuleConfig")
      .required("lm_model_file", out.lm_model_file, read_string)
      .required("text_tokenizer_file", out.text_tokenizer_file, read_string)
      .required("audio_tokenizer_file", out.audio_tokenizer_file, read_string)
      .required("model", out.model, read_lm_config)
      .required("gen", out.gen, read_lm_generation_config)
      .optional("dtype_override", out.dtype_override, read_string)
      .read_entries(entries);
  return out;
}

// The send and receive paths are route keys of this kind and do not arrive here.
YenoModuleConfig read_yeno_record(const Entries& entries) {
  YenoModuleConfig out;
  RecordReader("struct YenoModuleConfig")
      .required("audio_tokenizer_file", out.audio_tokenizer_file, read_string)
      .required("auth_recv", out.auth_recv, read_bool)
      .required("rooms", out.rooms, read_string_list)
      .optional("default_room", out.default_room, read_string)
      .read_entries(entries);
  return out;
}

// `batch_size` belongs to the record here, because read_route_keys takes it out for BatchedAsr
// only. The three settings in seconds must be finite and above 0 when given.
PyBatchedAsrModuleConfig read_py_batched_asr_record(const Entries& entries) {
  PyBatchedAsrModuleConfig out;
  RecordReader("struct PyBatchedAsrModuleConfig")
      .optional("script", out.script, read_local_script)
      .required("batch_size", out.batch_size, read_u64)
      .required("text_tokenizer_file", out.text_tokenizer_file, read_string)
      .required("asr_delay_in_tokens", out.asr_delay_in_tokens, read_u64)
      .optional("py", out.py, read_toml_table)
      .defaulted("recv_timeout_s", out.recv_timeout_s, read_positive_seconds)
      .defaulted("long_timeout_s", out.long_timeout_s, read_positive_seconds)
      .defaulted("ping_interval_s", out.ping_interval_s, read_positive_seconds)
      .defaulted("post_slot_tries", out.post_slot_tries, read_u64)
      .read_entries(entries);
  return out;
}

// Asks for `text_bos_token` where the batched ASR record asks for `asr_delay_in_tokens`;
// `batch_size` is a key of the record here too.
PyModuleConfig read_py_record(const Entries& entries) {
  PyModuleConfig out;
  RecordReader("struct PyModuleConfig")
      .optional("script", out.script, read_local_script)
      .required("batch_size", out.batch_size, read_u64)
      .required("text_tokenizer_file", out.text_tokenizer_file, read_string)
      .required("text_bos_token", out.text_bos_token, read_u32)
      .optional("py", out.py, read_toml_table)
      .optional("recv_timeout_s", out.recv_timeout_s, read_f64)
      .optional("ping_interval_s", out.ping_interval_s, read_f64)
      .optional("post_slot_tries", out.post_slot_tries, read_u64)
      .read_entries(entries);
  return out;
}

// Both keys are optional, so an entry with just `type` and `path` is complete.
PyPostModuleConfig read_py_post_record(const Entries& entries) {
  PyPostModuleConfig out;
  RecordReader("struct PyPostModuleConfig")
      .optional("script", out.script, read_local_script)
      .optional("py", out.py, read_toml_table)
      .read_entries(entries);
  return out;
}

// The kind's route keys are read as they come; the other keys are set aside for its record.
Entries read_route_keys(ModuleConfig& out, const Entries& entries) {
  // `out.kind` must be set before the call, as it decides which keys count as route keys. One that
  // belongs to another kind's route, such as `path` in a Yeno entry, goes on to the record reader.
  const bool relay = out.kind == ModuleKind::Yeno;
  const bool batched = out.kind == ModuleKind::BatchedAsr;
  // Presence is tracked apart from the values, because an empty path or a batch size of 0 is still
  // a key that was given.
  bool has_path = false, has_batch_size = false, has_send_path = false, has_recv_path = false;
  Entries rest;
  for (const auto& [key, value] : entries) {
    if (!relay && key == "path") {
      out.path = read_string(value);
      has_path = true;
    } else if (batched && key == "batch_size") {
      out.batch_size = read_u64(value);
      has_batch_size = true;
    } else if (relay && key == "send_path") {
      out.send_path = read_string(value);
      has_send_path = true;
    } else if (relay && key == "recv_path") {
      out.recv_path = read_string(value);
      has_recv_path = true;
    } else {
      rest.emplace_back(key, value);
    }
  }
  // Missing route keys are reported before the record is looked at, and `send_path` ahead of
  // `recv_path`.
  if (relay) {
    if (!has_send_path) fail_missing_field("send_path");
    if (!has_recv_path) fail_missing_field("recv_path");
  } else {
    if (!has_path) fail_missing_field("path");
    if (batched && !has_batch_size) fail_missing_field("batch_size");
  }
  return rest;
}

// The record type returned for a kind must be the one resolve_module in load_config.cpp asks for
// with as<...>() under the same kind; a new kind needs a case in both places.
ModuleConfig::Record read_record(ModuleKind kind, const Entries& entries) {
  switch (kind) {
    case ModuleKind::Tts:
      return read_tts_record(entries);
    case ModuleKind::Asr:
    case ModuleKind::BatchedAsr:
      return read_asr_record(entries);
    case ModuleKind::PyBatchedAsr:
      return read_py_batched_asr_record(entries);
    case ModuleKind::Yeno:
      return read_yeno_record(entries);
    case ModuleKind::Lm:
      return read_lm_record(entries);
    case ModuleKind::Py:
      return read_py_record(entries);
    case ModuleKind::PyPost:
      return read_py_post_record(entries);
  }
  // The cases cover all positions of kKindNames, so a kind that came from read_tag does not get
  // this far.
  return {};
}

}  // namespace

ModuleConfig read_module_entry(const Value& value) {
  // Values taken from this copy carry no position of their own. A fault in them is therefore
  // placed by the read_at around the whole entry in read_config.
  const Value buffered = value.unpositioned();
  std::optional<size_t> kind;
  Entries rest;
  if (value.node().is_table()) {
    for (const auto& [key, inner] : value.entries()) {
      if (key == "type") {
        if (kind) throw ReadError("duplicate field `type`");
        // Reads the positioned value rather than the buffered one, so that an unknown kind is
        // shown at the tag itself.
        kind = read_at(inner, [&] { return read_tag(inner, kKindNames); });
      } else {
        rest.emplace_back(key, buffered.child(inner.node()));
      }
    }
  } else if (value.node().is_array()) {
    auto elements = value.elements();
    if (!elements.empty()) {
      // The tag is read first, so an unknown kind is reported as such before the array form is
      // refused. An empty array falls through to the missing `type` below.
      size_t k = read_at(elements[0], [&] { return read_tag(elements[0], kKindNames); });
      // The kinds' bodies have no array form.
      fail_invalid_type("sequence", "struct variant ModuleConfig::" + std::string(kKindNames[k]));
    }
  } else {
    fail_invalid_type(value, "internally tagged enum ModuleConfig");
  }
  if (!kind) fail_missing_field("type");

  ModuleConfig out;
  // The kind comes first because both later steps depend on it. For a BatchedAsr entry with path =
  // "/asr", batch_size = 8 and lm_model_file, the kind is 2, the first two keys end up in `out`,
  // and lm_model_file is left for read_asr_record.
  out.kind = static_cast<ModuleKind>(*kind);
  Entries record_entries = read_route_keys(out, rest);
  out.record = read_record(out.kind, record_entries);
  return out;
}

Config read_config(const Value& root) {
  Config out;
  auto read_modules = [](const Value& value) {
    if (!value.node().is_table()) fail_invalid_type(value, "a map");
    std::map<std::string, ModuleConfig> modules;
    for (const auto& [name, entry] : value.entries()) {
      modules.emplace(name, read_at(entry, [&] { return read_module_entry(entry); }));
    }
    return modules;
  };
  RecordReader reader("struct Config");
  // `modules` may be left out; the other four keys may not. `authorized_ids` goes through a reader
  // for secrets, which is told the name of the key, because its strings are API keys.
  reader.required("static_dir", out.static_dir, read_string)
      .required("log_dir", out.log_dir, read_string)
      .required("instance_name", out.instance_name, read_string)
      .defaulted("modules", out.modules, read_modules)
      .required("authorized_ids", out.authorized_ids,
                [](const Value& v) { return read_secret_string_set(v, "authorized_ids"); });
  // A missing key is reported at the document's top-level table.
  read_at(root, [&] { reader.read(root, false); });
  return out;
}

}  // namespace zorvi::server::config_reading

namespace zorvi::server {

// The view refers to a literal and stays valid for the whole run. `kind` must be one of the
// enumerators, as it serves directly as an index.
std::string_view module_kind_name(ModuleKind kind) {
  return config_reading::kKindNames[static_cast<size_t>(kind)];
}

}  // namespace zorvi::server
