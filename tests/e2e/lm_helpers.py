"""Pieces of the conversation end-to-end tests: "Lm" module entries on the demo conversation
model, client audio made by sox and opusenc, the number of model steps a client can expect from
the slices it sends, a client that reads the server's kind-byte frames, and the log pairs."""

import asyncio
import pathlib
import random
import subprocess

import websockets

from front_helpers import model_table
from tts_helpers import log_pairs

KEY = "secret-key"
# The demo conversation model: 8 generated and 8 input codebooks, and the demo tokenizer's
# control ids (eop 0, pad 3) with the start token just past the 127 text output ids.
GENERATED = 8
INPUT = 8
ACOUSTIC_DELAY = 2
TEXT_PAD = 3
TEXT_EOP = 0
TEXT_START = 127
FRAME = 1920  # samples of one model step at 24 kHz
PACKET = 480  # samples of one 20 ms Opus packet at 24 kHz
OGG_HEADER_FRAME = 1 + 102  # the kind byte, then the OpusHead and OpusTags pages
PRE_SKIP = 3840
IO_TIMEOUT = 120


def lm_module(name, path, models, variant="description"):
    """A `[modules.NAME]` entry of kind "Lm" on lm-conversation.safetensors. `variant`:
    "description" (the model as made, with its Lut conditioner), "plain" (no conditioners) or
    "continuous" (the same weights read as a ContinuousAttribute conditioner)."""
    toml = (models / "models.toml").read_text()
    table = model_table(toml, "conversation", f"modules.{name}.model")
    head, _, _ = table.partition(f"[modules.{name}.model.conditioners.description]")
    if variant == "plain":
        table = head
    elif variant == "continuous":
        table = (head + f"[modules.{name}.model.conditioners.description]\n"
                 'type = "ContinuousAttribute"\ndim = 16\nscale_factor = 1.0\n'
                 "max_period = 10000.0\n")
    return (
        f'[modules.{name}]\ntype = "Lm"\npath = "{path}"\n'
        f'lm_model_file = "{models / "lm-conversation.safetensors"}"\n'
        f'text_tokenizer_file = "{models / "tokenizer.model"}"\n'
        f'audio_tokenizer_file = "{models / "codec.safetensors"}"\n\n'
        f'[modules.{name}.gen]\ngenerated_audio_codebooks = {GENERATED}\n'
        f'input_audio_codebooks = {INPUT}\naudio_vocab_size = 2049\n'
        f'acoustic_delay = {ACOUSTIC_DELAY}\ntext_pad_token = {TEXT_PAD}\n'
        f'text_eop_token = {TEXT_EOP}\ntext_start_token = {TEXT_START}\n\n' + table + "\n")


def opus_file(directory, seconds, name=None, seed=1):
    """`seconds` of a noisy sweep, 24 kHz mono, encoded by opusenc in 20 ms packets: the bytes
    of the Ogg/Opus file."""
    directory = pathlib.Path(directory)
    name = name or f"input-{seconds}-{seed}"
    wav, ogg = directory / f"{name}.wav", directory / f"{name}.opus"
    subprocess.run(["sox", "-R", "-n", "-r", "24000", "-c", "1", "-b", "16", str(wav), "synth",
                    str(seconds), "sine", "200:2000", "synth", "pinknoise", "amod", "gain", "-8"],
                   check=True, timeout=120)
    subprocess.run(["opusenc", "--quiet", "--framesize", "20", "--bitrate", "24", str(wav),
                    str(ogg)], check=True, timeout=120)
    return ogg.read_bytes()


def random_slices(data, seed, largest=1500):
    """`data` cut at random places into slices of 1 to `largest` bytes (under half a second
    of audio at 24 kb/s)."""
    rng = random.Random(seed)
    out, at = [], 0
    while at < len(data):
        n = rng.randint(1, largest)
        out.append(data[at:at + n])
        at += n
    return out


def header_pages(data):
    """The bytes of the first two Ogg pages (OpusHead, OpusTags) of a file from opusenc."""
    at = 0
    for _ in range(2):
        segments = data[at + 26]
        at += 27 + segments + sum(data[at + 27:at + 27 + segments])
    return data[:at]


def complete_packets(data):
    """How many whole packets the complete Ogg pages of `data` end."""
    count, at = 0, 0
    while at + 27 <= len(data):
        segments = data[at + 26]
        if at + 27 + segments > len(data):
            break
        lacing = data[at + 27:at + 27 + segments]
        size = 27 + segments + sum(lacing)
        if at + size > len(data):
            break
        count += sum(1 for v in lacing if v < 255)
        at += size
    return count


def expected_steps(slices):
    """The model steps the server takes for `slices`: every payload is handed to the decoder,
    which decodes each whole audio packet (480 samples; the two header packets give none) and
    hands out everything it holds once 1920 samples wait; the codec makes one step of every
    1920 samples handed out."""
    seen, held, handed, done = b"", 0, 0, 0
    for s in slices:
        seen += s
        packets = max(complete_packets(seen) - 2, 0)
        held += PACKET * (packets - done)
        done = packets
        if held >= FRAME:
            handed += held
            held = 0
    return handed // FRAME


def url(port, path, query=f"auth_id={KEY}"):
    return f"ws://127.0.0.1:{port}{path}?{query}"


def connect(port, path, query=f"auth_id={KEY}", **kwargs):
    return websockets.connect(url(port, path, query), max_size=None, ping_interval=None,
                              open_timeout=30, close_timeout=5, **kwargs)


async def read_frames(ws, audio_frames, header_read=False):
    """The frames the server sends until `audio_frames` Audio frames have followed the header
    frame (or the connection closes); `header_read` when the caller has already read it."""
    frames, audio = [], 0 if header_read else -1
    while audio < audio_frames:
        try:
            m = await ws.recv()
        except websockets.ConnectionClosed:
            break
        frames.append(m)
        if isinstance(m, bytes) and m[:1] == b"\x01":
            audio += 1
    return frames


async def quiet_for(ws, seconds):
    """True when nothing arrives within `seconds`."""
    try:
        await asyncio.wait_for(ws.recv(), seconds)
        return False
    except asyncio.TimeoutError:
        return True


def run(coro, timeout=IO_TIMEOUT):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def lm_pairs(log_dir, instance="e2e"):
    """The conversation log files of `log_dir`, oldest first (see log_pairs)."""
    return log_pairs(log_dir, "lm", instance)
