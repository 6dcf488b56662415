"""Pieces of the text-to-speech end-to-end tests: a `tts` module entry on the demo models, a voice
folder made by sox, and readers for the session-log pairs and the Ogg pages of a stream (the
conversation tests read them too)."""

import json
import os
import pathlib
import subprocess

import numpy as np

from front_helpers import model_table

# Generation settings for the demo text-to-speech model: the tokenizer's control ids (unk 0, bos 1,
# eos 2, pad 3), the start token just past the text output vocabulary, and short delays so that
# a request of a few steps already gives audio.
TEXT_EOP = 0
TEXT_BOS = 1
TEXT_PAD = 3
TEXT_START = 127
ACOUSTIC_DELAY = 2
TEXT_AUDIO_DELAY = 3
CODEBOOKS = 8
FRAME = 1920
RATE = 24000
VOICE_WINDOW_S = 1.0
VOICE_FILE_S = 3.0
EXTRA_STEPS = 2


def tts_module(name, path, models, voice_dir, voices=None, start_token=TEXT_START, extra=""):
    """A `[modules.NAME]` entry of kind "Tts" on the demo text-to-speech model; `voices` maps
    preloaded voice names to safetensors files, `extra` holds more lines of the module's own
    table."""
    toml = (models / "models.toml").read_text()
    voices = voices or {}
    voice_lines = "".join(f'"{k}" = "{v}"\n' for k, v in voices.items())
    return (
        f'[modules.{name}]\ntype = "Tts"\npath = "{path}"\n'
        f'lm_model_file = "{models / "lm-tts.safetensors"}"\n'
        f'text_tokenizer_file = "{models / "tokenizer.model"}"\n'
        f'audio_tokenizer_file = "{models / "codec.safetensors"}"\n'
        f'speaker_tokenizer_file = "{models / "codec.safetensors"}"\n'
        f'voice_dir = "{voice_dir}"\n' + extra + "\n"
        f'[modules.{name}.voices]\n{voice_lines}\n'
        f'[modules.{name}.generation]\n'
        f'acoustic_delay = {ACOUSTIC_DELAY}\ntext_pad_token = {TEXT_PAD}\n'
        f'text_bos_token = {TEXT_BOS}\ntext_eos_token = 2\ntext_eop_token = {TEXT_EOP}\n'
        f'text_start_token = {start_token}\ntext_audio_delay_in_tokens = {TEXT_AUDIO_DELAY}\n'
        f'max_consecutive_pads = 10\nextra_steps = {EXTRA_STEPS}\n'
        f'speaker_cond_duration_s = {VOICE_WINDOW_S}\n'
        'speaker_cond_dim = 128\nspeaker_cond_n_speakers = 2\n\n' +
        model_table(toml, "tts", f"modules.{name}.model") + "\n")


def sox_tone(path, rate, channels, seconds, freq):
    """A sweep from `freq` to four times it, so that no two windows of a file are alike."""
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", str(path),
                    "synth", str(seconds), "sine", f"{freq}:{4 * freq}", "gain", "-6"],
                   check=True, timeout=30)


def make_voice_dir(root):
    """`root`/voices with a 24 kHz mono and a 48 kHz stereo file, a file too short for the voice
    window, a file that is no audio, a sub-folder, a link inside and a link to `root`/outside.wav,
    which lies outside the folder."""
    root = pathlib.Path(root)
    voices = root / "voices"
    (voices / "sub").mkdir(parents=True)
    sox_tone(voices / "mono24.wav", 24000, 1, VOICE_FILE_S, 220)
    sox_tone(voices / "stereo48.wav", 48000, 2, VOICE_FILE_S, 330)
    sox_tone(voices / "sub" / "deep.wav", 24000, 1, VOICE_FILE_S, 440)
    sox_tone(voices / "short.wav", 24000, 1, VOICE_WINDOW_S / 2, 220)
    sox_tone(root / "outside.wav", 24000, 1, VOICE_FILE_S, 550)
    (voices / "noise.wav").write_bytes(b"this is not audio\n" * 64)
    os.symlink(root / "outside.wav", voices / "escape.wav")
    os.symlink("mono24.wav", voices / "alias.wav")
    return voices


def read_safetensors(path):
    """(header, name -> numpy array) from the file's 8-byte little-endian header length, JSON
    header and data; the tensors must tile the data exactly."""
    data = pathlib.Path(path).read_bytes()
    length = int.from_bytes(data[:8], "little")
    header = json.loads(data[8:8 + length])
    body = data[8 + length:]
    kinds = {"I64": "<i8", "U32": "<u4", "F32": "<f4"}
    tensors = {}
    spans = []
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        spans.append((begin, end))
        array = np.frombuffer(body[begin:end], dtype=kinds[info["dtype"]])
        tensors[name] = array.reshape(info["shape"])
    spans.sort()
    if [b for b, _ in spans] != [0] + [e for _, e in spans[:-1]] or spans[-1][1] != len(body):
        raise ValueError(f"tensors of {path} do not tile its data: {spans}, {len(body)} bytes")
    return header, tensors


def log_pairs(log_dir, service, instance="e2e"):
    """Base names of the session-log files "{instance}-{service}-{s}-{us}" in `log_dir`, oldest
    first; each name is listed once with the extensions it has. A tensor file still being
    written (its ".tmp" name until the rename) is not listed."""
    pairs = {}
    for p in pathlib.Path(log_dir).glob(f"{instance}-{service}-*"):
        base, ext = p.name.rsplit(".", 1)
        if ext in ("json", "safetensors"):
            pairs.setdefault(base, set()).add(ext)

    def when(base):
        seconds, micros = base.rsplit("-", 2)[1:]
        return int(seconds), int(micros)

    return [(pathlib.Path(log_dir) / b, pairs[b]) for b in sorted(pairs, key=when)]


def tts_log_pairs(log_dir, instance="e2e"):
    """The text-to-speech log files of `log_dir` (see log_pairs)."""
    return log_pairs(log_dir, "tts", instance)


def ogg_pages(data):
    """(header type, granule, sequence) of every page; fails on anything that is not a page."""
    pages, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS", at
        segments = data[at + 26]
        size = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append((data[at + 5], int.from_bytes(data[at + 6:at + 14], "little"),
                      int.from_bytes(data[at + 18:at + 22], "little")))
        at += size
    return pages
