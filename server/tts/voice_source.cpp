#include "server/tts/voice_source.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <map>
#include <span>
#include <cstring>
#include <system_error>

#include "audio/audio_window.h"
#include "base/error.h"
#include "server/logging/log.h"
#include "server/protocol/number_text.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "zorvi_server::tts";

// The system's error as users see it, never with a path: replies must not reveal the server's
// folders.
[[noreturn]] void throw_os_error(const std::error_code& ec) {
  throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// SECONDS in the standard float text form; nothing when it is not a number.
std::optional<double> parse_seconds(std::string_view text) {
  try {
    return parse_f64_text(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Component-wise: /a/bc is not inside /a/b.
bool is_inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the trailing empty component of "dir/"
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

at::Tensor window_tensor(std::span<const float> samples, const c10::Device& device) {
  try {
    const auto n = std::int64_t(samples.size());
    at::Tensor window = at::empty({n}, at::TensorOptions().dtype(at::kFloat));
    if (n > 0)
      std::memcpy(window.data_ptr<float>(), samples.data(), samples.size() * sizeof(float));
    return window.to(device).reshape({1, 1, n});
  } catch (const c10::Error& e) {
    throw Error(e.what_without_backtrace());
  }
}

// The files of one request's entries, each decoded once: its samples while windows may still
// be cut from it, only its length once no more windows are kept.
class VoiceFiles {
 public:
  VoiceFiles(const VoiceWindowSettings& settings, fs::path dir)
      : settings_(settings), dir_(std::move(dir)) {}

  // The window of `entry`, or nothing when `keep` is false (the entry is still checked whole).
  std::optional<at::Tensor> window(std::string_view entry, bool keep) {
    const VoiceEntry parsed = parse_voice_entry(entry);
    const fs::path file = resolve_voice_file(dir_, parsed.name);
    auto it = files_.find(file);
    if (it == files_.end()) {
      std::vector<float> samples = audio::load_audio_file(settings_.sample_rate, file);
      const std::size_t length = samples.size();
      it = files_.emplace(file, File{length, std::move(samples)}).first;
    }
    const audio::WindowRange range = audio::audio_window_range(
        it->second.length, settings_.sample_rate, parsed.start_s, settings_.duration_s);
    if (!keep) {
      std::vector<float>().swap(it->second.samples);
      return std::nullopt;
    }
    return window_tensor(
        std::span<const float>(it->second.samples).subspan(range.start, range.count),
        settings_.device);
  }

  // Frees every file's samples: no more windows will be kept.
  void drop_samples() {
    for (auto& [path, file] : files_) std::vector<float>().swap(file.samples);
  }

 private:
  struct File {
    std::size_t length = 0;
    std::vector<float> samples;
  };
  const VoiceWindowSettings& settings_;
  fs::path dir_;
  std::map<fs::path, File> files_;
};

}  // namespace

VoiceEntry parse_voice_entry(std::string_view entry) {
  const std::size_t plus = entry.find('+');
  if (plus == std::string_view::npos) return {std::string(entry), 0};
  const std::string_view seconds = entry.substr(plus + 1);
  const auto start = parse_seconds(seconds);
  if (!start) {
    throw Error("unexpected format for delay in " + std::string(entry) + ": '" +
                std::string(seconds) + "'");
  }
  return {std::string(entry.substr(0, plus)), *start};
}

fs::path canonical_voice_dir(const fs::path& voice_dir) {
  std::error_code ec;
  fs::path dir = fs::canonical(voice_dir, ec);
  if (ec) throw_os_error(ec);
  return dir;
}

fs::path resolve_voice_file(const fs::path& canonical_dir, const std::string& name) {
  // A NUL would end the name early in every system call.
  if (name.find('\0') != std::string::npos) {
    throw Error("file name contained an unexpected NUL byte");
  }
  std::error_code ec;
  fs::path file = fs::canonical(canonical_dir / name, ec);
  if (ec) throw_os_error(ec);
  if (!is_inside(file, canonical_dir)) {
    ZLOG_ERROR(kTarget, "unable to access voice file",
               {{"voice_dir", canonical_dir.string()}, {"path", file.string()}});
    throw Error("unknown voice file '" + name + "'");
  }
  return file;
}

VoiceChoice choose_voice(const VoiceTable& preloaded, const VoiceWindowSettings& settings,
                         const std::optional<std::string>& voice,
                         const std::optional<std::vector<std::string>>& voices,
                         std::size_t keep_windows) {
  if (voice && voices) throw Error("voice and voices should not be set at the same time");
  if (!voice && !voices) throw Error("either voice or voices has to be set");
  VoiceChoice choice;
  if (voice) {
    // The whole entry names a preloaded voice: "calm+1.5" is a file even when "calm" is loaded.
    if (const auto it = preloaded.find(*voice); it != preloaded.end()) {
      choice.preloaded = it->second;
      return choice;
    }
    VoiceFiles files(settings, canonical_voice_dir(settings.voice_dir));
    at::Tensor window = *files.window(*voice, true);
    choice.windows = {window, window};
    return choice;
  }
  VoiceFiles files(settings, canonical_voice_dir(settings.voice_dir));
  choice.windows.reserve(std::min(voices->size(), keep_windows));
  for (const std::string& entry : *voices) {
    const bool keep = choice.windows.size() < keep_windows;
    if (auto window = files.window(entry, keep)) {
      choice.windows.push_back(std::move(*window));
      if (choice.windows.size() == keep_windows) files.drop_samples();
    }
  }
  return choice;
}

at::Tensor voice_source(const VoiceTable& preloaded, const VoiceWindowSettings& settings,
                        const SpeakerWavsConditioner& conditioner,
                        const std::optional<std::string>& voice,
                        const std::optional<std::vector<std::string>>& voices) {
  return voice_source(choose_voice(preloaded, settings, voice, voices,
                                   static_cast<std::size_t>(conditioner.n_speakers())),
                      conditioner);
}

at::Tensor voice_source(VoiceChoice choice, const SpeakerWavsConditioner& conditioner) {
  if (choice.preloaded) return *choice.preloaded;
  try {
    return conditioner.encode(choice.windows);
  } catch (const c10::Error& e) {
    throw Error(e.what_without_backtrace());
  }
}

at::Tensor cross_attention_source(const at::Tensor& voice_source, bool with_cfg,
                                  const SpeakerWavsConditioner& conditioner) {
  if (!with_cfg) return voice_source;
  try {
    return at::cat({voice_source, conditioner.empty_source().to(voice_source.device())}, 0);
  } catch (const c10::Error& e) {
    throw Error(e.what_without_backtrace());
  }
}

}  // namespace zorvi::server
