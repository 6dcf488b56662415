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
from wav_input import RATE, WavError, WavInput

CHUNK = 1920  # 80 ms, one model step
MARKER_ID = 1
MAX_SILENCE_S = 30


def arguments():
    p = client_parser(__doc__)
    p.add_argument("wav", nargs="?",
                   help="the audio file: WAV with 8 to 32-bit integer or float samples")
    add_server_options(p, "/api/asr-streaming")
    return parse(p, {"wav": "wav"})


def open_wav(path):
    try:
        wav = WavInput(path)
    except (WavError, struct.error) as e:
        raise ClientError(f"{path} is not a WAV file of 8 to 32-bit integer or float samples ({e});"
                          f" convert it with: sox {path} -b 16 out.wav") from None
    if wav.seconds <= 0:
        raise ClientError(f"{path} holds no samples")
    return wav


def chunks(wav):
    """The file at 24 kHz in messages' worth of samples."""
    pending = array.array("f")
    for block in wav.blocks_24k():
        pending.extend(block)
        for at in range(0, len(pending) - CHUNK + 1, CHUNK):
            yield pending[at:at + CHUNK]
        del pending[:len(pending) - len(pending) % CHUNK]
    if pending:
        yield pending


def audio(pcm):
    return msgpack.packb({"type": "Audio", "pcm": list(pcm)}, use_single_float=True)


async def send(ws, wav):
    """The file at real time, the marker, then silence until cancelled."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    progress = Progress()
    sent = 0
    for chunk in chunks(wav):
        await asyncio.sleep(max(0.0, start + sent / RATE - loop.time()))
        await ws.send(audio(chunk))
        sent += len(chunk)
        progress.show(f"sent {sent / RATE:.1f} s of {wav.seconds:.1f} s")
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
    wav = open_wav(args.wav)
    ws = await connect(args)
    sender = asyncio.create_task(send(ws, wav))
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
    print(f"transcribed {wav.seconds:.1f} s of audio", file=sys.stderr)


if __name__ == "__main__":
    main(transcribe, arguments())
