#include "server/tts/voice_source.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "audio/audio_window.h"
#include "model/error.h"
#include "server/logging/log.h"

namespace zorvi::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "zorvi_server::tts";

// The system's error as users see it, never with a path: replies must not reveal the server's
// folders.
[[noreturn]] void throw_os_error(const std::error_code& ec) {
  throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A 64-bit float in the standard text form: optional sign, digits with an optional point (at
// least one digit), optional exponent; or inf, infinity, nan in any case. Too large a value is
// infinite, too small a value is zero.
std::optional<double> parse_f64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Decimal magnitude of the leading non-zero digit (1 for "5", 0 for "0.5", -1 for "0.05"),
  // which tells an overflow from an underflow.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  std::optional<long long> magnitude;
  for (; i < text.size() && is_digit(text[i]); ++i, ++mantissa_digits) {
    if (!magnitude && text[i] != '0') magnitude = 0;
    if (magnitude) ++*magnitude;
  }
  if (i < text.size() && text[i] == '.') {
    long long fraction_index = 0;
    for (++i; i < text.size() && is_digit(text[i]); ++i, ++mantissa_digits, ++fraction_index) {
      if (!magnitude && text[i] != '0') magnitude = -fraction_index;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    const std::size_t exp_begin = i;
    while (i < text.size() && is_digit(text[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = magnitude && *magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign * value;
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

at::Tensor load_window(const VoiceWindowSettings& settings, const fs::path& dir,
                       std::string_view entry) {
  const VoiceEntry parsed = parse_voice_entry(entry);
  const fs::path file = resolve_voice_file(dir, parsed.name);
  return audio::load_audio_window(settings.sample_rate, parsed.start_s, settings.duration_s, file,
                                  settings.device);
}

}  // namespace

VoiceEntry parse_voice_entry(std::string_view entry) {
  const std::size_t plus = entry.find('+');
  if (plus == std::string_view::npos) return {std::string(entry), 0};
  const std::string_view seconds = entry.substr(plus + 1);
  const auto start = parse_f64(seconds);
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
                         const std::optional<std::vector<std::string>>& voices) {
  if (voice && voices) throw Error("voice and voices should not be set at the same time");
  if (!voice && !voices) throw Error("either voice or voices has to be set");
  VoiceChoice choice;
  if (voice) {
    // The whole entry names a preloaded voice: "calm+1.5" is a file even when "calm" is loaded.
    if (const auto it = preloaded.find(*voice); it != preloaded.end()) {
      choice.preloaded = it->second;
      return choice;
    }
    const fs::path dir = canonical_voice_dir(settings.voice_dir);
    at::Tensor window = load_window(settings, dir, *voice);
    choice.windows = {window, window};
    return choice;
  }
  const fs::path dir = canonical_voice_dir(settings.voice_dir);
  choice.windows.reserve(voices->size());
  for (const std::string& entry : *voices)
    choice.windows.push_back(load_window(settings, dir, entry));
  return choice;
}

}  // namespace zorvi::server
