// load_config: read the file, map it, then resolve the file settings of every module and the
// three server texts.

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"
#include "server/config/config.h"
#include "server/config/resolve.h"
#include "server/protocol/utf8.h"

namespace zorvi::server {
namespace {

// The code is passed in rather than read from errno here, because a call made in between may have
// changed it.
[[noreturn]] void fail_os(int code) {
  throw Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_os(errno);
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is saved first.
      int code = errno;
      ::close(fd);
      fail_os(code);
    }
    // Zero means end of file. A short read does not, so the loop goes on until then.
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void resolve(std::string& value) {
  value = resolve_config_string(value);
}

// An absent setting stays absent.
void resolve(std::optional<std::string>& value) {
  if (value) resolve(*value);
}

void resolve(std::optional<TomlTable>& table) {
  if (table) resolve_config_table(*table);
}

// The file settings of one module, in the order each kind names them.
void resolve_module(ModuleConfig& module) {
  switch (module.kind) {
    case ModuleKind::Tts: {
      auto& r = module.as<TtsModuleConfig>();
      resolve(r.lm_model_file);
      resolve(r.text_tokenizer_file);
      resolve(r.speaker_tokenizer_file);
      resolve(r.audio_tokenizer_file);
      // Only the files are resolved; the voice names are the map's keys and stay as written.
      for (auto& [name, file] : r.voices) resolve(file);
      resolve(r.voice_dir);
      break;
    }
    case ModuleKind::Asr:
    case ModuleKind::BatchedAsr: {
      // Both kinds hold this record type, as read_record in module_readers.cpp builds it for
      // either.
      auto& r = module.as<AsrModuleConfig>();
      resolve(r.lm_model_file);
      resolve(r.text_tokenizer_file);
      resolve(r.audio_tokenizer_file);
      break;
    }
    case ModuleKind::Lm: {
      auto& r = module.as<LmModuleConfig>();
      resolve(r.audio_tokenizer_file);
      resolve(r.text_tokenizer_file);
      resolve(r.lm_model_file);
      break;
    }
    case ModuleKind::Yeno:
      resolve(module.as<YenoModuleConfig>().audio_tokenizer_file);
      break;
    case ModuleKind::PyBatchedAsr: {
      auto& r = module.as<PyBatchedAsrModuleConfig>();
      resolve(r.script);
      resolve(r.text_tokenizer_file);
      // `py` is a table, so this picks the overload that calls resolve_config_table.
      resolve(r.py);
      break;
    }
    case ModuleKind::Py: {
      auto& r = module.as<PyModuleConfig>();
      resolve(r.script);
      resolve(r.text_tokenizer_file);
      resolve(r.py);
      break;
    }
    case ModuleKind::PyPost: {
      auto& r = module.as<PyPostModuleConfig>();
      resolve(r.script);
      resolve(r.py);
      break;
    }
  }
}

}  // namespace

// Settings are resolved only after the whole text has been parsed, so a malformed file is refused
// before any of them is looked up. Modules go in the order of their names, and `authorized_ids` is
// left as written.
Config load_config(const std::string& path) {
  std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  Config config = parse_config_toml(text);
  for (auto& [name, module] : config.modules) resolve_module(module);
  resolve(config.static_dir);
  resolve(config.log_dir);
  resolve(config.instance_name);
  return config;
}

}  // namespace zorvi::server
