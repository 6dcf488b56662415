#pragma once
// The server configuration: one TOML file read at start-up into `Config`, its module entries
// and the model hyper-parameter records. Plain values, never changed once loaded.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/config.h"
#include "server/config/toml_value.h"

namespace zorvi::server {

// The most model steps a text-to-speech request may ask for: 360 seconds at 12.5 steps/s.
inline constexpr uint64_t kDefaultTtsMaxSeqLenCap = 4500;

// Record of a "Tts" module.
struct TtsModuleConfig {
  std::string lm_model_file;
  std::string text_tokenizer_file;
  std::string speaker_tokenizer_file;  // empty: the codec stored inside lm_model_file
  std::string audio_tokenizer_file;
  std::map<std::string, std::string> voices;  // voice name -> voice file
  std::string voice_dir;
  LmConfig model;
  TtsGenerationConfig generation;
  std::optional<std::string> dtype_override;
  // A request's `max_seq_len` above this is refused.
  uint64_t max_seq_len_cap = kDefaultTtsMaxSeqLenCap;
  // A stream's session cap, and how long its close waits for the client's answer.
  double stream_timeout_s = 360;
  double close_timeout_s = 10;

  bool operator==(const TtsModuleConfig&) const = default;
};

// Record of an "Asr" or "BatchedAsr" module.
struct AsrModuleConfig {
  std::string lm_model_file;
  std::string text_tokenizer_file;
  std::string audio_tokenizer_file;
  LmConfig model;
  uint64_t asr_delay_in_tokens = 0;
  std::optional<double> log_frequency_s;
  std::optional<float> conditioning_delay;
  bool conditioning_learnt_padding = false;
  std::optional<double> temperature;
  std::optional<std::string> dtype_override;

  bool operator==(const AsrModuleConfig&) const = default;
};

// Record of an "Lm" (conversation) module.
struct LmModuleConfig {
  std::string lm_model_file;
  std::string text_tokenizer_file;
  std::string audio_tokenizer_file;
  LmConfig model;
  LmGenerationConfig gen;
  std::optional<std::string> dtype_override;

  bool operator==(const LmModuleConfig&) const = default;
};

// Record of a "Yeno" (codec relay) module.
struct YenoModuleConfig {
  std::string audio_tokenizer_file;
  bool auth_recv = false;
  std::vector<std::string> rooms;
  std::optional<std::string> default_room;

  bool operator==(const YenoModuleConfig&) const = default;
};

// Record of a "PyBatchedAsr" module.
struct PyBatchedAsrModuleConfig {
  std::optional<std::string> script;  // none: the built-in "batched_asr.py"
  uint64_t batch_size = 0;
  std::string text_tokenizer_file;
  uint64_t asr_delay_in_tokens = 0;
  std::optional<TomlTable> py;
  // Limits of the routes: a WebSocket read wait, the time allowed since a client's last binary
  // message, the keep-alive ping period, and a POST's retries for a slot.
  double recv_timeout_s = 30.0;
  double long_timeout_s = 120.0;
  double ping_interval_s = 10.0;
  uint64_t post_slot_tries = 1000;

  bool operator==(const PyBatchedAsrModuleConfig&) const = default;
};

// Record of a "Py" (Python text-to-speech) module.
struct PyModuleConfig {
  std::optional<std::string> script;  // none: the built-in "tts.py"
  uint64_t batch_size = 0;
  std::string text_tokenizer_file;
  uint32_t text_bos_token = 0;
  std::optional<TomlTable> py;
  // The routes' clocks; none: 30 s without a client message, a Ping every 10 s, 1000 retries
  // of a posted text while every slot is taken.
  std::optional<double> recv_timeout_s;
  std::optional<double> ping_interval_s;
  std::optional<uint64_t> post_slot_tries;

  bool operator==(const PyModuleConfig&) const = default;
};

// Record of a "PyPost" (voice embedding) module.
struct PyPostModuleConfig {
  std::optional<std::string> script;  // none: the built-in "voice.py"
  std::optional<TomlTable> py;

  bool operator==(const PyPostModuleConfig&) const = default;
};

// Module kinds, in the order of the "type" names.
enum class ModuleKind { Tts, Asr, BatchedAsr, PyBatchedAsr, Yeno, Lm, Py, PyPost };

// The "type" name of a kind ("Tts", "BatchedAsr", ...).
std::string_view module_kind_name(ModuleKind kind);

// One table under `modules`. `path` is set for every kind but Yeno, `batch_size` only for
// BatchedAsr, `send_path` and `recv_path` only for Yeno; route paths are never resolved.
struct ModuleConfig {
  using Record = std::variant<TtsModuleConfig, AsrModuleConfig, LmModuleConfig, YenoModuleConfig,
                              PyBatchedAsrModuleConfig, PyModuleConfig, PyPostModuleConfig>;

  ModuleKind kind = ModuleKind::Tts;
  std::string path;
  uint64_t batch_size = 0;
  std::string send_path;
  std::string recv_path;
  Record record;

  // The kind's record; throws std::bad_variant_access when the kind holds another one.
  template <class T>
  const T& as() const {
    return std::get<T>(record);
  }
  template <class T>
  T& as() {
    return std::get<T>(record);
  }

  bool operator==(const ModuleConfig&) const = default;
};

// The server record.
struct Config {
  std::string static_dir;
  std::string log_dir;
  std::string instance_name;
  std::map<std::string, ModuleConfig> modules;
  std::set<std::string> authorized_ids;  // API keys: never logged, never resolved

  bool operator==(const Config&) const = default;
};

// Reads, checks and resolves the configuration file at `path`. Throws zorvi::Error whose
// message is the operating system's error, the framed reading error or a resolution error.
Config load_config(const std::string& path);

// Parses and maps the whole text of a configuration file; resolves nothing. Throws zorvi::Error
// with the framed message of the first fault in file order.
Config parse_config_toml(std::string_view text);

}  // namespace zorvi::server
