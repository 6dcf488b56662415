// Which voice a synthesis speaks in: a preloaded voice of the module, or windows of audio files
// below the module's `voice_dir`, which the speaker conditioner then encodes.
//
// A voice entry is NAME or NAME+SECONDS (split at the first "+"; SECONDS is the start offset of
// the window). Entries come from clients, so files are confined to `voice_dir` after links and
// relative parts are resolved. Every call re-reads the folder: files may change while the
// server runs.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/speaker_conditioner.h"

namespace zorvi::server {

// Preloaded cross-attention sources by voice name.
using VoiceTable = std::map<std::string, at::Tensor, std::less<>>;

struct VoiceEntry {
  std::string name;
  double start_s = 0;
};

// Throws "unexpected format for delay in {entry}: '{seconds}'" when SECONDS is not a number.
// Infinity and NaN are numbers here; the window loader refuses what lies outside the file.
VoiceEntry parse_voice_entry(std::string_view entry);

// `voice_dir` absolute, links resolved; a missing folder gives the system's error text.
std::filesystem::path canonical_voice_dir(const std::filesystem::path& voice_dir);

// The canonical file of `name` inside `canonical_dir`. A file outside it logs ERROR "unable to
// access voice file" and throws "unknown voice file '{name}'"; a missing file throws the
// system's error text, without the path.
std::filesystem::path resolve_voice_file(const std::filesystem::path& canonical_dir,
                                         const std::string& name);

struct VoiceWindowSettings {
  std::filesystem::path voice_dir;  // as configured
  double sample_rate = 24000;       // the speaker codec's rate
  double duration_s = 0;            // `speaker_cond_duration_s`
  c10::Device device = c10::kCPU;   // where the language model runs
};

// The preloaded source, or the windows to encode (one per entry of `voices`; the single
// `voice` file twice). An empty `voices` gives no windows: the encoder refuses that.
struct VoiceChoice {
  std::optional<at::Tensor> preloaded;
  std::vector<at::Tensor> windows;
};

// Throws "voice and voices should not be set at the same time", "either voice or voices has to
// be set", the entry errors above and the window loader's errors. Every entry of `voices` is
// loaded, so a bad one fails the call wherever it stands, but only the first `keep_windows`
// windows are kept: the encoder uses no more, and a long list must not hold them all in memory.
VoiceChoice choose_voice(const VoiceTable& preloaded, const VoiceWindowSettings& settings,
                         const std::optional<std::string>& voice,
                         const std::optional<std::vector<std::string>>& voices,
                         std::size_t keep_windows = std::numeric_limits<std::size_t>::max());

// The cross-attention source of a request: the stored tensor of a preloaded voice (shared, not
// copied), or the speaker conditioner's encoding of the windows ("empty speakers in encode"
// for an empty `voices`).
at::Tensor voice_source(const VoiceTable& preloaded, const VoiceWindowSettings& settings,
                        const SpeakerWavsConditioner& conditioner,
                        const std::optional<std::string>& voice,
                        const std::optional<std::vector<std::string>>& voices);
// The same for a voice already chosen (with at most `conditioner.n_speakers()` windows kept).
at::Tensor voice_source(VoiceChoice choice, const SpeakerWavsConditioner& conditioner);

// With `cfg_alpha`, the voice source above the no-voice source (a batch of two, conditioned
// first); without, the voice source alone. Sources of unlike shapes fail with an Error.
at::Tensor cross_attention_source(const at::Tensor& voice_source, bool with_cfg,
                                  const SpeakerWavsConditioner& conditioner);

}  // namespace zorvi::server
