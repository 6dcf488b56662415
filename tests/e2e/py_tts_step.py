"""A text-to-speech script for the "Py" module tests: numpy only, printing every update it is
given. The `py` key `program` picks the flags it reports for each client after its first word:

- "sequence": AR_STEP|WORD_FINISHED, then four AR_STEP|HAS_PCM, AR_STEP|WORD_FINISHED|HAS_PCM,
  then IS_EOS;
- "frames": `frames` steps of AR_STEP|HAS_PCM whose rows start 1.5, -1.0, 0.25, then IS_EOS once
  the end of the text has come (MISSING_WORDS while it has not).

Each step sleeps `step_s` while some client is active. A client whose voice is "hold" gets
MISSING_WORDS on every step and never ends; one whose voice is "boom" makes its first step
raise; one whose voice is "strided" makes `flags_out` non-contiguous in place.
"""

import time

import numpy as np

HAS_PCM, IS_EOS, WORD_FINISHED, AR_STEP, MISSING_WORDS = 1, 2, 4, 8, 16
SEQUENCE = [AR_STEP | WORD_FINISHED] + [AR_STEP | HAS_PCM] * 4 + [
    AR_STEP | WORD_FINISHED | HAS_PCM, IS_EOS]


def describe(voice):
    if voice is None or isinstance(voice, str):
        return repr(voice)
    shape = ",".join(str(d) for d in voice.shape)
    values = ",".join(str(v) for v in voice.reshape(-1).tolist())
    return f"array({voice.dtype},[{shape}],[{values}])"


class Client:
    def __init__(self, hold=False):
        self.steps = 0
        self.ended = False
        self.hold = hold


class Service:
    def __init__(self, batch_size, config):
        self.program = config.get("program", "sequence")
        self.frames = int(config.get("frames", 3))
        self.step_s = float(config.get("step_s", 0.0))
        self.name = config.get("name", "py")
        self.clients = [None] * batch_size

    def step(self, updates, pcm_out, flags_out, code_out):
        flags_out[:] = 0
        strided = False
        for b, tokens, voice in updates:
            shown = tokens if len(tokens) <= 16 else tokens[:4] + ["..."]
            print(f"[{self.name}] update b={b} n={len(tokens)} tokens={shown} voice={describe(voice)}",
                  flush=True)
            if tokens[0] == -1:
                if voice == "boom":
                    raise RuntimeError("boom")
                strided = strided or voice == "strided"
                self.clients[b] = Client(hold=voice == "hold")
            if tokens == [-2] and self.clients[b] is not None:
                self.clients[b].ended = True
        for b, client in enumerate(self.clients):
            if client is None:
                continue
            flags = self.next_flags(client)
            if flags & HAS_PCM:
                pcm_out[b, :] = 0.0
                pcm_out[b, :3] = [1.5, -1.0, 0.25]
            if flags & IS_EOS:
                self.clients[b] = None
            flags_out[b] = flags
        code_out[:] = 0
        if self.step_s and any(c is not None for c in self.clients):
            time.sleep(self.step_s)
        if strided:
            flags_out.strides = (0,)

    def next_flags(self, client):
        if client.hold:
            return MISSING_WORDS
        client.steps += 1
        if self.program == "sequence":
            return SEQUENCE[min(client.steps, len(SEQUENCE)) - 1]
        if client.steps <= self.frames:
            return AR_STEP | HAS_PCM
        return IS_EOS if client.ended else MISSING_WORDS


def init(batch_size, config):
    print(f"init batch_size={batch_size} program={config.get('program', 'sequence')}",
          flush=True)
    return Service(batch_size, config)
