#!/usr/bin/python3
"""Streams a WAV file at real time to a speech-to-text route and prints the words as they come.

The file is brought to mono 24 kHz and sent as MessagePack "Audio" messages of 80 ms. After its
end the client sends a marker and then silence, until the server echoes the marker back: by then
every word of the file has come. Each word is printed with its start in seconds.

The per-connection route (/api/asr-streaming, the default) and the batched route
(/api/batched-asr, whose slots may all be taken) speak the same messages.

examples:
  sox -n -r 16000 -c 1 -b 16 tone.wav synth 3 sine 200:900
  tools/clients/asr_streaming.py tone.wav
  tools/clients/asr_streaming.py --url ws://127.0.0.1:8080/api/batched-asr tone.wav
"""

import array
import asyncio
import struct
import sys

import msgpack
import websockets

from zorvi_client import (ClientError, Progress, add_server_options, closed_early, connect, main,
                          messages)
from zorvi_client import parse, parser as client_parser

RATE = 24000
CHUNK = 1920  # 80 ms, one model step
MARKER_ID = 1
MAX_SILENCE_S = 30


def arguments():
    p = client_parser(__doc__)
    p.add_argument("wav", nargs="?",
                   help="the audio file: WAV with 8 to 32-bit integer or float samples")
    add_server_options(p, "/api/asr-streaming")
    return parse(p, {"wav": "wav"})


PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE


def wav_chunks(data):
    """(format fields, sample bytes) of a RIFF WAVE file."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("no RIFF WAVE header")
    fmt = None
    at = 12
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        body = data[at + 8:at + 8 + size]
        if name == b"fmt " and len(body) >= 16:
            tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if tag == EXTENSIBLE and len(body) >= 26:
                tag = struct.unpack_from("<H", body, 24)[0]  # the sub-format's first field
            fmt = tag, channels, rate, bits
        elif name == b"data":
            if fmt is None:
                raise ValueError("sample data before the format")
            return fmt, body
        at += 8 + size + (size & 1)
    raise ValueError("no format and data")


def read_wav(path):
    """The file's samples as floats, channels averaged, at 24 kHz."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        (tag, channels, rate, bits), body = wav_chunks(data)
        kind = {(PCM, 8): "B", (PCM, 16): "h", (PCM, 24): "i", (PCM, 32): "i",
                (FLOAT, 32): "f", (FLOAT, 64): "d"}.get((tag, bits))
        if kind is None or channels < 1 or rate < 1:
            raise ValueError(f"format {tag} with {bits}-bit samples")
    except (ValueError, struct.error) as e:
        raise ClientError(f"{path} is not a WAV file of 8 to 32-bit integer or float samples ({e});"
                          f" convert it with: sox {path} -b 16 out.wav") from None
    if bits == 24:  # no array type of 3 bytes: widen to 4 with the low byte zero
        body = b"".join(b"\0" + body[i:i + 3] for i in range(0, len(body) - 2, 3))
        bits = 32
    width = bits // 8
    samples = array.array(kind, body[:len(body) - len(body) % width])
    if sys.byteorder == "big" and width > 1:
        samples.byteswap()
    if tag == FLOAT:
        offset, scale = 0, 1.0
    else:
        offset, scale = (128, 128.0) if bits == 8 else (0, float(1 << (bits - 1)))
    frames = len(samples) // channels
    mono = [sum(samples[i * channels:(i + 1) * channels]) / channels for i in range(frames)]
    return resample([(x - offset) / scale for x in mono], rate)


def resample(pcm, rate):
    """Linear interpolation to 24 kHz: enough for speech sent to a recogniser."""
    if rate == RATE or not pcm:
        return pcm
    n = int(len(pcm) * RATE / rate)
    step = rate / RATE
    out = []
    for i in range(n):
        pos = i * step
        j = int(pos)
        frac = pos - j
        nxt = pcm[j + 1] if j + 1 < len(pcm) else pcm[j]
        out.append(pcm[j] * (1.0 - frac) + nxt * frac)
    return out


def audio(pcm):
    return msgpack.packb({"type": "Audio", "pcm": pcm}, use_single_float=True)


async def send(ws, pcm):
    """The file at real time, the marker, then silence until cancelled."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    progress = Progress()
    total = len(pcm) / RATE
    for i in range(0, len(pcm), CHUNK):
        await asyncio.sleep(max(0.0, start + i / RATE - loop.time()))
        await ws.send(audio(pcm[i:i + CHUNK]))
        progress.show(f"sent {min(i + CHUNK, len(pcm)) / RATE:.1f} s of {total:.1f} s")
    await ws.send(msgpack.packb({"type": "Marker", "id": MARKER_ID}))
    marker_at = loop.time()
    silence = audio([0.0] * CHUNK)
    sent = 0
    while sent < MAX_SILENCE_S * RATE:
        await asyncio.sleep(max(0.0, marker_at + sent / RATE - loop.time()))
        await ws.send(silence)
        sent += CHUNK
    raise ClientError(f"the marker did not come back after {MAX_SILENCE_S} s of silence")


async def receive(ws):
    """Prints the words until the marker comes back."""
    async for m in messages(ws):
        kind = m.get("type")
        if kind == "Word":
            Progress.say(f"{m['start_time']:7.2f}  {m['text']}")
        elif kind == "Marker" and m.get("id") == MARKER_ID:
            return
        elif kind == "Error":
            if m["message"] == "no free channels":
                raise ClientError("every slot of the server is taken (no free channels); "
                                  "try again later")
            raise ClientError(f"the server reported: {m['message']}")
    raise ClientError("the server closed the connection before the end")


async def transcribe(args):
    pcm = read_wav(args.wav)
    if not pcm:
        raise ClientError(f"{args.wav} holds no samples")
    ws = await connect(args)
    sender = asyncio.create_task(send(ws, pcm))
    receiver = asyncio.create_task(receive(ws))
    try:
        done, _ = await asyncio.wait({sender, receiver}, return_when=asyncio.FIRST_COMPLETED)
        if receiver not in done:
            await asyncio.wait({receiver}, timeout=5)  # the server's own reason comes first
        first = receiver if receiver.done() else sender
        first.result()
    except websockets.ConnectionClosed as e:
        raise closed_early(e) from None
    finally:
        for task in (sender, receiver):
            task.cancel()
        await asyncio.gather(sender, receiver, return_exceptions=True)
        await ws.close()
    Progress.clear()
    print(f"transcribed {len(pcm) / RATE:.1f} s of audio", file=sys.stderr)


if __name__ == "__main__":
    main(transcribe, arguments())
