"""A WAV file read a block at a time as mono float samples at 24 kHz, so that a long file is
never held whole."""

import array
import struct
import sys

RATE = 24000
PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE
KINDS = {(PCM, 8): "B", (PCM, 16): "h", (PCM, 24): "i", (PCM, 32): "i", (FLOAT, 32): "f",
         (FLOAT, 64): "d"}
BLOCK_FRAMES = 24000


class WavError(ValueError):
    pass


class WavInput:
    """The format of a RIFF WAVE file of integer or float samples and where its data lie."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            head = f.read(12)
            if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
                raise WavError("no RIFF WAVE header")
            fmt = None
            while True:
                chunk = f.read(8)
                if len(chunk) < 8:
                    raise WavError("no format and data")
                name, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
                if name == b"data":
                    if fmt is None:
                        raise WavError("sample data before the format")
                    self.data_at, self.data_size = f.tell(), size
                    break
                body = f.read(size + (size & 1))
                if name == b"fmt " and len(body) >= 16:
                    tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
                    if tag == EXTENSIBLE and len(body) >= 26:
                        tag = struct.unpack_from("<H", body, 24)[0]  # the sub-format's first field
                    fmt = tag, channels, rate, bits
        self.tag, self.channels, self.rate, self.bits = fmt
        if (self.tag, self.bits) not in KINDS or self.channels < 1 or self.rate < 1:
            raise WavError(f"format {self.tag} with {self.bits}-bit samples")
        self.frame_bytes = self.channels * self.bits // 8

    @property
    def seconds(self):
        return self.data_size // self.frame_bytes / self.rate

    def blocks(self):
        """Mono float blocks at the file's rate, the channels averaged."""
        kind = KINDS[(self.tag, self.bits)]
        bits = 32 if self.bits == 24 else self.bits  # 24-bit samples are widened below
        if self.tag == FLOAT:
            offset, scale = 0, 1.0
        else:
            offset, scale = (128, 128.0) if bits == 8 else (0, float(1 << (bits - 1)))
        scale *= self.channels
        offset *= self.channels
        n = self.channels
        with open(self.path, "rb") as f:
            f.seek(self.data_at)
            left = self.data_size - self.data_size % self.frame_bytes
            while left > 0:
                raw = f.read(min(left, BLOCK_FRAMES * self.frame_bytes))
                raw = raw[:len(raw) - len(raw) % self.frame_bytes]
                if not raw:
                    return  # a file shorter than its header says
                left -= len(raw)
                if self.bits == 24:  # no array type of 3 bytes: widen to 4, low byte zero
                    raw = b"".join(b"\0" + raw[i:i + 3] for i in range(0, len(raw), 3))
                samples = array.array(kind, raw)
                if sys.byteorder == "big" and self.bits > 8:
                    samples.byteswap()
                if n == 1:
                    mono = samples
                else:
                    mono = [sum(samples[i:i + n]) for i in range(0, len(samples), n)]
                yield array.array("f", ((x - offset) / scale for x in mono))

    def blocks_24k(self):
        """The blocks brought to 24 kHz by linear interpolation: enough for speech sent to a
        recogniser. The output has the length of the file at 24 kHz, rounded down."""
        if self.rate == RATE:
            yield from self.blocks()
            return
        step = self.rate / RATE
        data = array.array("f")  # the input from global index `base` on
        base = 0
        made = 0
        for block in self.blocks():
            data.extend(block)
            out = array.array("f")
            while True:
                t = made * step
                j = int(t)
                if j + 1 >= base + len(data):
                    break
                a, b = data[j - base], data[j + 1 - base]
                out.append(a + (b - a) * (t - j))
                made += 1
            keep_from = int(made * step) - base
            del data[:keep_from]
            base += keep_from
            if out:
                yield out
        total = int((base + len(data)) * RATE / self.rate)
        out = array.array("f")
        while made < total:  # the last input sample has no successor
            out.append(data[int(made * step) - base])
            made += 1
        if out:
            yield out
