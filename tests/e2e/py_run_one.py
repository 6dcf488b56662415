"""A voice-embedding script for the tests: numpy only, its behaviour chosen by `mode` in `py`."""

import time

import numpy as np

LABEL = None  # set by init: two modules running this script must each keep their own


class Processor:
    def __init__(self, config):
        global LABEL
        LABEL = config.get("label", "")
        self.mode = config.get("mode", "summary")
        self.delay = config.get("delay", 0.0)
        self.calls = 0

    def summary(self, pcm):
        nonzero = np.flatnonzero(pcm)
        return np.array([pcm.size, nonzero[-1] + 1 if nonzero.size else 0, pcm[1000], pcm[-1],
                         pcm.dtype == np.float32, pcm.flags.writeable, pcm.ndim], np.float32)

    def run_one(self, pcm):
        self.calls += 1
        time.sleep(self.delay)
        mode = self.mode
        if mode == "raise_first" and self.calls == 1:
            raise ValueError("the first sample is refused")
        if mode == "label":
            return np.array([ord(c) for c in LABEL], np.float32)
        if mode == "float64":
            return np.zeros(3)
        if mode == "list":
            return [1.0, 2.0]
        if mode == "none":
            return None
        if mode == "fortran":
            return np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3))
        if mode == "strided":
            return np.arange(12, dtype=np.float32)[::2]
        if mode == "empty":
            return np.zeros((2, 0), np.float32)
        return self.summary(pcm)


def init(config):
    return Processor(config)
