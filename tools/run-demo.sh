#!/usr/bin/env bash
# Runs zorvi-server on the demo configuration: CPU only, the demo page under tools/demo/static.
#
#   bash tools/run-demo.sh            # listens on 127.0.0.1:8080
#   PORT=9000 ADDR=0.0.0.0 bash tools/run-demo.sh
#
# The configuration is written to build/demo/config.toml (or $ZORVI_DEMO_DIR) on every run. Its
# API key comes from ZORVI_DEMO_API_KEY, or is drawn at random once and kept in api-key there
# (mode 600), so the demo never ships a fixed password. The address it listens on is kept in
# address there, where the clients under tools/clients look for the demo.
set -euo pipefail

if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  echo "usage: bash tools/run-demo.sh  (no arguments; settings are environment variables)"
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
fi
if [[ $# -gt 0 ]]; then
  echo "run-demo: takes no argument, got: $1 (settings are environment variables, see --help)" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
server="${ZORVI_SERVER:-$root/build/server/zorvi-server}"
demo_dir="${ZORVI_DEMO_DIR:-$root/build/demo}"
port="${PORT:-8080}"
addr="${ADDR:-127.0.0.1}"

if [[ ! -x "$server" ]]; then
  echo "run-demo: $server not found; build first: cmake -S . -B build -G Ninja && cmake --build build --target zorvi-server make_demo_models" >&2
  exit 1
fi

mkdir -p "$demo_dir/logs" "$demo_dir/voices"
umask 077
key_file="$demo_dir/api-key"
if [[ -n "${ZORVI_DEMO_API_KEY:-}" ]]; then
  key="$ZORVI_DEMO_API_KEY"
else
  if [[ ! -s "$key_file" ]]; then
    od -An -tx1 -N16 /dev/urandom | tr -d ' \n' > "$key_file"
  fi
  key="$(cat "$key_file")"
fi

if [[ "$key" == *[\"\\]* ]]; then
  echo "run-demo: ZORVI_DEMO_API_KEY may not hold a double quote or a backslash" >&2
  exit 1
fi

# The demo models: random weights, so the services answer with noise and meaningless words, but
# every byte goes through the real code. Made once (about 430 MB, a few seconds).
models="${ZORVI_DEMO_MODELS:-$demo_dir/models}"
if [[ ! -s "$models/models.toml" ]]; then
  maker="${ZORVI_MAKE_DEMO_MODELS:-$root/build/tools/make_demo_models}"
  echo "run-demo: writing the demo models to $models" >&2
  "$maker" "$models" >/dev/null
fi

# The `[NAME]` model table of models.toml, renamed to live under `prefix`.
model_table() {
  local name="$1" prefix="$2"
  awk -v name="$name" -v prefix="$prefix" '
    $0 == "# " name { on = 1; next }
    on && /^# / { on = 0 }
    on { sub("^\\[" name, "[" prefix); print }' "$models/models.toml"
}

config="$demo_dir/config.toml"
{
  printf 'static_dir = "%s"\n' "$root/tools/demo/static"
  printf 'log_dir = "%s"\n' "$demo_dir/logs"
  printf 'instance_name = "demo"\n'
  printf 'authorized_ids = ["%s"]\n\n' "$key"

  printf '[modules.asr]\ntype = "Asr"\npath = "/api/asr-streaming"\n'
  printf 'lm_model_file = "%s"\n' "$models/lm-stt.safetensors"
  printf 'text_tokenizer_file = "%s"\n' "$models/tokenizer.model"
  printf 'audio_tokenizer_file = "%s"\n' "$models/codec.safetensors"
  printf 'asr_delay_in_tokens = 3\nconditioning_delay = 0.5\n'
  model_table stt modules.asr.model
  printf '\n'

  printf '[modules.batched_asr]\ntype = "BatchedAsr"\npath = "/api/batched-asr"\nbatch_size = 4\n'
  printf 'lm_model_file = "%s"\n' "$models/lm-stt-plain.safetensors"
  printf 'text_tokenizer_file = "%s"\n' "$models/tokenizer.model"
  printf 'audio_tokenizer_file = "%s"\n' "$models/codec.safetensors"
  printf 'asr_delay_in_tokens = 3\n'
  model_table stt_plain modules.batched_asr.model
  printf '\n'

  # The generation settings follow the demo tokenizer (unk 0, bos 1, eos 2, pad 3) and text
  # vocabulary (127 output ids, so the start token is 127).
  printf '[modules.tts]\ntype = "Tts"\npath = "/api/tts"\n'
  printf 'lm_model_file = "%s"\n' "$models/lm-tts.safetensors"
  printf 'text_tokenizer_file = "%s"\n' "$models/tokenizer.model"
  printf 'audio_tokenizer_file = "%s"\n' "$models/codec.safetensors"
  printf 'speaker_tokenizer_file = "%s"\n' "$models/codec.safetensors"
  printf 'voice_dir = "%s"\n' "$demo_dir/voices"
  printf '[modules.tts.voices]\ndemo = "%s"\n' "$models/voice.safetensors"
  printf '[modules.tts.generation]\n'
  printf 'acoustic_delay = 2\ntext_audio_delay_in_tokens = 3\nextra_steps = 5\n'
  printf 'text_pad_token = 3\ntext_bos_token = 1\ntext_eos_token = 2\ntext_eop_token = 0\n'
  printf 'text_start_token = 127\nmax_consecutive_pads = 10\n'
  printf 'speaker_cond_duration_s = 1.0\nspeaker_cond_dim = 128\nspeaker_cond_n_speakers = 2\n'
  model_table tts modules.tts.model
  printf '\n'

  # The conversation on the same tokenizer: 8 generated and 8 input codebooks.
  printf '[modules.lm]\ntype = "Lm"\npath = "/api/chat"\n'
  printf 'lm_model_file = "%s"\n' "$models/lm-conversation.safetensors"
  printf 'text_tokenizer_file = "%s"\n' "$models/tokenizer.model"
  printf 'audio_tokenizer_file = "%s"\n' "$models/codec.safetensors"
  printf '[modules.lm.gen]\n'
  printf 'generated_audio_codebooks = 8\ninput_audio_codebooks = 8\naudio_vocab_size = 2049\n'
  printf 'acoustic_delay = 2\ntext_pad_token = 3\ntext_eop_token = 0\ntext_start_token = 127\n'
  model_table conversation modules.lm.model
  printf '\n'

  # The codec relay: producers send codec codes and text to the room "demo", listeners (with the
  # key too) hear it as Ogg/Opus.
  printf '[modules.relay]\ntype = "Yeno"\nsend_path = "/api/relay/send"\nrecv_path = "/api/relay"\n'
  printf 'audio_tokenizer_file = "%s"\n' "$models/codec.safetensors"
  printf 'rooms = ["demo"]\ndefault_room = "demo"\nauth_recv = true\n'
} > "$config"

# The clients under tools/clients find the demo here.
printf '%s:%s\n' "$addr" "$port" > "$demo_dir/address"

echo "run-demo: API key in $key_file; open http://$addr:$port/" >&2
exec "$server" worker --cpu --config "$config" --addr "$addr" --port "$port"
