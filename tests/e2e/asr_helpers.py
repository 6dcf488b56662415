"""Pieces shared by the speech-to-text end-to-end tests: demo models, client messages and sounds
made by the usual command-line tools."""

import json
import os
import pathlib
import subprocess

import msgpack
import numpy as np

from front_helpers import demo_models as front_demo_models

KEY = "secret-key"
FRAME = 1920
RATE = 24000

# Few intra-op threads: the models are tiny and the machine runs many tests at once.
FEW_THREADS = {**os.environ, "OMP_NUM_THREADS": "2"}


def demo_models(scratch):
    """The demo models, made with few threads when they are not there yet."""
    return front_demo_models(scratch, env=FEW_THREADS)


def speech_like(seconds, seed=7):
    """Deterministic mono float32 audio: a few drifting tones plus a little noise."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    rng = np.random.default_rng(seed)
    pcm = 0.3 * np.sin(2 * np.pi * (180 + 40 * np.sin(2 * np.pi * 0.7 * t)) * t)
    pcm += 0.15 * np.sin(2 * np.pi * 910 * t) * (np.sin(2 * np.pi * 3 * t) > 0)
    pcm += 0.02 * rng.standard_normal(n)
    return pcm.astype(np.float32)


def audio(pcm):
    return msgpack.packb({"type": "Audio", "pcm": [float(x) for x in pcm]}, use_single_float=True)


def marker(mid):
    return msgpack.packb({"type": "Marker", "id": mid})


def ogg(data):
    return msgpack.packb({"type": "OggOpus", "data": list(data)})


def chunks(pcm, size):
    return [pcm[i:i + size] for i in range(0, len(pcm), size)] if size else [pcm]


def sox(out, *effects, rate=24000, bits=16, seconds=3.0):
    """A sweeping tone written by sox; the file type follows `out`'s suffix."""
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", "1", "-b", str(bits), str(out),
                    "synth", str(seconds), "sine", "200:900", "gain", "-6", *effects],
                   check=True, timeout=60)
    return pathlib.Path(out)


def safetensors_header(path):
    data = pathlib.Path(path).read_bytes()
    length = int.from_bytes(data[:8], "little")
    return json.loads(data[8:8 + length])
