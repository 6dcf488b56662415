#!/usr/bin/python3
"""Speaks a text through the streaming text-to-speech route and writes the audio to a file.

The words go to the server as text messages, then the one-byte end of text; the server streams
the audio back as it is generated. An output file ending in .wav gets 16-bit mono 24 kHz WAV,
one ending in .ogg or .opus gets the Ogg/Opus stream as the server writes it. The words the
server speaks are printed with their times as they come.

examples:
  tools/clients/tts_streaming.py -o hello.ogg Hello there, how are you today?
  echo "Good morning." | tools/clients/tts_streaming.py -o morning.wav
"""

import array
import sys
import urllib.parse
import wave

import websockets

from zorvi_client import (ClientError, Progress, add_server_options, closed_early, connect, main,
                          messages)
from zorvi_client import parse, parser as client_parser

RATE = 24000
END_OF_TEXT = b"\x00"
FORMATS = {".wav": "PcmMessagePack", ".ogg": "OggOpusMessagePack", ".opus": "OggOpusMessagePack"}


def arguments():
    p = client_parser(__doc__)
    p.add_argument("text", nargs="*", help="the text to speak (default: read from stdin)")
    p.add_argument("-o", "--output", help="the file to write: NAME.wav, NAME.ogg or NAME.opus")
    p.add_argument("--voice", default="demo", help="the voice (default: %(default)s)")
    p.add_argument("--seed", type=int, default=42, help="sampling seed (default: %(default)s)")
    p.add_argument("--temperature", type=float, default=0.8,
                   help="sampling temperature (default: %(default)s)")
    p.add_argument("--top-k", type=int, default=250, help="top-k of sampling (default: %(default)s)")
    p.add_argument("--max-seq-len", type=int, help="cap on the model steps (12.5 per second)")
    add_server_options(p, "/api/tts_streaming")
    args = parse(p, {"output": "-o/--output"})
    suffix = "." + args.output.rsplit(".", 1)[-1].lower() if "." in args.output else ""
    if suffix not in FORMATS:
        p.error(f"the output file must end in .wav, .ogg or .opus, not: {args.output}")
    args.format = FORMATS[suffix]
    return args


def route_url(args):
    query = {"voice": args.voice, "seed": args.seed, "temperature": args.temperature,
             "top_k": args.top_k, "format": args.format}
    if args.max_seq_len is not None:
        query["max_seq_len"] = args.max_seq_len
    sep = "&" if "?" in args.url else "?"
    return args.url + sep + urllib.parse.urlencode(query)


def write_wav(path, pcm):
    samples = array.array("h", (int(max(-1.0, min(1.0, x)) * 32767) for x in pcm))
    if sys.byteorder == "big":
        samples.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.tobytes())


async def speak(args):
    if not args.text and sys.stdin.isatty():
        print("type the text, then Ctrl-D", file=sys.stderr)
    # The server splits words at spaces only: tabs and line breaks become spaces here.
    lines = [" ".join(args.text)] if args.text else sys.stdin.read().splitlines()
    lines = [" ".join(line.split()) for line in lines if line.strip()]
    if not lines:
        raise ClientError("no text to speak")
    args.url = route_url(args)
    pcm = array.array("f")
    ogg = bytearray()
    progress = Progress()
    ws = await connect(args)
    try:
        for line in lines:
            await ws.send(line)
        await ws.send(END_OF_TEXT)
        async for m in messages(ws):
            kind = m.get("type")
            if kind == "Audio":
                pcm.extend(m["pcm"])
            elif kind == "OggOpus":
                ogg.extend(bytes(m["data"]))
            elif kind == "Text":
                Progress.say(f"{m['start_s']:7.2f} {m['stop_s']:7.2f}  {m['text']}")
            elif kind == "Error":
                raise ClientError(f"the server reported: {m['message']}")
            progress.show(f"received {len(pcm) / RATE:.1f} s of audio" if pcm
                          else f"received {len(ogg)} bytes of Ogg/Opus")
    except websockets.ConnectionClosedError as e:
        if not pcm and not ogg:
            raise ClientError("the server ended the stream without audio (is the voice "
                              f'"{args.voice}" known to it? its log tells more)') from None
        raise closed_early(e) from None
    finally:
        await ws.close()
    Progress.clear()
    if args.format == "PcmMessagePack":
        write_wav(args.output, pcm)
        print(f"wrote {args.output}: {len(pcm) / RATE:.2f} s of audio", file=sys.stderr)
    else:
        with open(args.output, "wb") as f:
            f.write(ogg)
        print(f"wrote {args.output}: {len(ogg)} bytes of Ogg/Opus", file=sys.stderr)


if __name__ == "__main__":
    main(speak, arguments())
