"""A numpy-only speech-to-text script for the end-to-end tests of "PyBatchedAsr" modules.

It follows the flags of the built-in script (a client state per slot, IS_EOS once the marker's
steps have run) and echoes a token per step: the text token of a slot is its frame's first
sample times 128, rounded. Two first samples misbehave on purpose: RAISE makes `step` raise,
RESTRIDE leaves `tokens_out` non-contiguous, FREEZE leaves `batch_pcm` read-only. The extra heads of a slot are its first sample,
its batch index, its offset and its update code.
"""

import numpy as np

FRAME = 1920
SCALE = 128
RAISE = -0.5
RESTRIDE = -0.25
FREEZE = -0.75


class ClientState:
    def __init__(self):
        self.reset()

    def reset(self):
        self.is_complete = False
        self.active = False
        self.offset = 0
        self.real_end = 0


class Echo:
    def __init__(self, batch_size, delay):
        self.batch_size = batch_size
        self.delay = delay
        self.clients = [ClientState() for _ in range(batch_size)]

    def step(self, batch_pcm, flags_out, tokens_out, extra_heads, updates):
        for b, u in enumerate(updates):
            c = self.clients[b]
            if u == 0:
                c.active = False
                flags_out[b] = 0
            elif u == -1:
                c.active = True
                flags_out[b] = 1
            elif u == -2:
                c.reset()
                c.active = True
                flags_out[b] = 1
            else:
                c.is_complete = True
                flags_out[b] = 2
                c.real_end = c.offset + u + self.delay + 2
        if not any(c.active for c in self.clients):
            return
        first = batch_pcm.reshape(self.batch_size, FRAME)[:, 0]
        for b, c in enumerate(self.clients):
            if c.active and abs(first[b] - RAISE) < 1e-3:
                raise ValueError(f"magic sample in slot {b}")
        tokens_out[:] = np.rint(first * SCALE).astype(np.int64).clip(0, 2**32 - 1)
        for b, c in enumerate(self.clients):
            extra_heads[b] = [first[b], b, c.offset, updates[b]]
        for b, c in enumerate(self.clients):
            if c.active:
                c.offset += 1
                if c.is_complete and c.offset >= c.real_end:
                    c.active = False
                    flags_out[b] = 4
        if any(c.active and abs(first[b] - RESTRIDE) < 1e-3 for b, c in enumerate(self.clients)):
            tokens_out.strides = (0,)
        if any(c.active and abs(first[b] - FREEZE) < 1e-3 for b, c in enumerate(self.clients)):
            batch_pcm.flags.writeable = False


def init(batch_size, config):
    return Echo(batch_size, int(config.get("asr_delay_in_tokens", 32)))
