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
import sys
import wave

import msgpack
import websockets

from zorvi_client import ClientError, Progress, add_server_options, closed_early, connect, main
from zorvi_client import parser as client_parser

RATE = 24000
CHUNK = 1920  # 80 ms, one model step
MARKER_ID = 1
MAX_SILENCE_S = 30


def arguments():
    p = client_parser(__doc__)
    p.add_argument("wav", help="the audio file: WAV with 8, 16, 24 or 32-bit integer samples")
    add_server_options(p, "/api/asr-streaming")
    return p.parse_args()


def read_wav(path):
    """The file's samples as floats, channels averaged, at 24 kHz."""
    try:
        with wave.open(path, "rb") as w:
            channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
            data = w.readframes(w.getnframes())
    except (wave.Error, EOFError) as e:
        raise ClientError(f"{path} is not a WAV file of integer samples ({e}); "
                          f"convert it with: sox {path} -b 16 out.wav") from None
    if width == 3:  # no array type of 3 bytes: widen to 4 with the low byte zero
        data = b"".join(b"\0" + data[i:i + 3] for i in range(0, len(data), 3))
        width = 4
    samples = array.array({1: "B", 2: "h", 4: "i"}[width], data)
    if sys.byteorder == "big" and width > 1:
        samples.byteswap()
    offset, scale = (128, 128.0) if width == 1 else (0, float(1 << (8 * width - 1)))
    mono = [sum(samples[i:i + channels]) / channels for i in range(0, len(samples), channels)]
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
    async for message in ws:
        if isinstance(message, str):
            continue
        m = msgpack.unpackb(message)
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
